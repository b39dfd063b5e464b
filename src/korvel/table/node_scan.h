// Label scans of one node table: row groups whose column-chunk statistics prove that no row can
// satisfy the pushed-down predicates are skipped; the others are read whole, requested columns only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/core/table_stats.h"
#include "korvel/table/node_reader.h"

namespace arrow {
class RecordBatch;
}

namespace korvel::table {

// A test on one property pushed down to a scan. Comparisons carry one literal, In a list, the
// null tests none.
struct PropertyPredicate {
  enum class Kind { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };
  std::string property_;
  Kind kind_ = Kind::Eq;
  std::vector<core::StatScalar> literals_;
  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

// False only when no row described by `stats` can satisfy `predicate`. A null count of
// UINT64_MAX stands for "not recorded" and counts as possibly holding nulls.
bool predicate_may_match_stats(const PropertyPredicate& predicate, const core::PropertyColumnStats& stats);

// The batches of the selected row groups in file order. With a projection, the engine columns
// plus the declared, present `prop_` columns of the projected names; without one, every column.
core::StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> scan_node_sst(
    const OpenedNodeSst& table, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection);

}  // namespace korvel::table
