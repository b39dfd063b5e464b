// Decorrelation: an existential subplan correlated with its input through one node variable of
// known label runs once, from a scan of that label, and a semi join on the node id replaces the
// per-row evaluation.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

// The names of every Argument of the subtree, depth first, subplans included.
std::vector<std::vector<std::string>> collect_argument_lists(const LogicalPlan& plan);

// The label known for each node variable the plan's rows carry: from the scan, lookup or
// expansion that bound it (none when that names no label), passed on through projections under
// the same or a new name, and dropped when a projection, an aggregation, an UNWIND or a pattern
// list rebinds the name to another value. A UNION knows a name only where both branches agree.
// Names bound only inside a subplan (existential, pattern-list or Apply subplans) are not found.
std::map<std::string, std::optional<std::string>> collect_scan_labels(const LogicalPlan& plan);

// True when no operator of the subtree groups, deduplicates, limits, unions, unwinds, joins, nests
// another existential test or writes: the subplan then gives for each node of the label exactly
// the rows it gives for that node arriving through the Argument.
bool is_decorrelatable(const LogicalPlan& plan);

namespace decorrelation {

// A copy of `subplan` whose Argument holding `variable`, at the end of its single-input chain,
// became a scan of the nodes of `label`. Any operator in that chain other than the ones that bind
// or filter one row at a time gives the message
// "decorrelation::replace_argument: unsupported operator reached: <operator>", and `subplan` is
// left as it was.
std::expected<LogicalPlan, std::string> replace_argument(const LogicalPlan& subplan, const std::string& variable,
                                                         const std::string& label);

}  // namespace decorrelation
}  // namespace korvel::plan
