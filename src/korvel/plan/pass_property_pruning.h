// Property pruning: which properties each node scan must load, recomputed every round from the
// plan as it stands.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

struct PropertyNeed {
  bool all_ = false;
  std::set<std::string> names_;  // empty once all_ is set
  // Named in id() or labels(), which read no property: a node scan of it keeps every property,
  // as for a whole use, while an Expand reaching it needs none for that.
  bool identity_ = false;
};
// Variables by name alone, across the whole plan and regardless of scope.
using PropertyNeeds = std::map<std::string, PropertyNeed>;

void need_property(PropertyNeeds& needs, const std::string& variable, const std::string& property);
void need_all_properties(PropertyNeeds& needs, const std::string& variable);
void expr_property_needs(const Expr& expr, PropertyNeeds& needs);

PropertyNeeds collect_property_needs(const LogicalPlan& plan);

// Gives every node scan whose alias needs only named properties the sorted list of them (empty when
// nothing reads the node); a list set by an earlier round only shrinks (intersected with the new
// needs).
LogicalPlan prune_scan_properties(LogicalPlan plan, const PropertyNeeds& needs);
// Gives every NodeById the sorted list of properties its node needs, and every Expand the list its
// target needs: empty when nothing names the node (or names it only in id() or labels()), absent
// when it needs all. Meant for the needs without the "id" each Expand asks of its source, which
// neither the lookup nor the expansion reads.
LogicalPlan prune_read_properties(LogicalPlan plan, const PropertyNeeds& needs);

}  // namespace korvel::plan
