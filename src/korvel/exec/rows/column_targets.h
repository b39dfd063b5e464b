// The targets of a single hop read by position from their label's coded columns (chain_inputs.h,
// kept between queries) instead of a node read and decoded per target: each target's position in
// the label's ids gives its label set and the values of the properties the plan reads, the node
// the lookup by label gives projected to those properties. A target that is no live node of the
// label is none, as the lookup answers it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

// The nodes `ids` name (none where an id is no node of `label`), each with its labels and its
// values of `properties` (sorted; `_id` is read from the id itself); none at all when the columns
// are not the cheaper read: the snapshot sees staged writes or keeps no derived pieces, a column
// is not coded, or the columns are not kept and the `wanted` targets the expansion has asked for so
// far (`ids` among them) are too few among the label's nodes for a scan of the label to pay.
//
// With a `test` of the node bound to `alias` that cannot fail and reads it only through some of
// `properties`, the nodes it does not keep are none as well (a single hop meets them as it meets
// ids of another label): it is evaluated once per distinct combination of the values it reads,
// and no node value is built for them.
struct ColumnTargetTest {
  const cypher::Expr& test;
  const std::string& alias;
  const Params& params;
};
// Whether `test` may be given to label_column_nodes with `properties`.
bool tests_on_columns(const cypher::Expr& test, const std::string& alias, const std::vector<std::string>& properties,
                      const Params& params);

ExecResult<std::optional<std::vector<std::optional<core::NodeValue>>>> label_column_nodes(
    const read::Snapshot& snapshot, const std::string& label, const std::vector<core::NodeId>& ids,
    const std::vector<std::string>& properties, std::size_t wanted, const ColumnTargetTest* test = nullptr);

}  // namespace korvel::exec
