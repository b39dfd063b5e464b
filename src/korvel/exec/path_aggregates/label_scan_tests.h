// One label's scan answered from its coded columns (chain_inputs.h, kept between queries) instead
// of a node value read from storage per node: the scan's pushed-down tests are applied once per
// distinct value, and an expression that reads the node only through its properties
// (column_expressions.h) is evaluated once per distinct combination of the values it reads, in the
// order the scan meets the nodes (so its first error is the one evaluating it row by row gives).
// The label aggregates, the label top-n and the one-hop semi joins build on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/property_predicate.h"

namespace korvel::exec {

// The NodeScan of one label under `input` and the Filters between (lowest first); none for any
// other shape.
const plan::NodeScan* label_scan_under(const plan::LogicalPlan& input, std::vector<const cypher::Expr*>& filters);

// Whether each code of `column` passes `predicate`, with one more entry for nodes without the
// property: every distinct value is tested once, as the scan tests it on each node.
std::vector<bool> passing_codes(const LabelColumn& column, const read::PropertyPredicate& predicate);

struct LabelScanTests {
  std::vector<read::PropertyPredicate> pushed;  // the scan's own
  std::vector<const cypher::Expr*> filters;     // lowest first
};

// The scan's tests and `filters`, when each Filter reads the scanned node only through properties;
// `properties` gains every property they read.
std::optional<LabelScanTests> label_scan_tests(const plan::NodeScan& scan, const std::vector<const cypher::Expr*>& filters,
                                               std::vector<std::string>& properties);

// The label's columns of `properties` (sorted and made unique here), with the label's ids, when
// every one is coded; null when one is not.
ExecResult<std::shared_ptr<const LabelColumns>> coded_label_columns(const read::Snapshot& snapshot,
                                                                    const std::string& label,
                                                                    std::vector<std::string>& properties);

// The column of `name` among `properties`, the names the columns were read for.
const LabelColumn& column_named(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                const std::string& name);

// Node i of `nodes` bound to `alias` with just its values of `names` (sorted), and its labels where
// `properties` hold the label sets (kLabelSetKey), as the scan of the label projected to those
// names binds it.
core::Row node_row(const LabelColumns& nodes, const std::vector<std::string>& properties,
                   const std::vector<std::string>& names, std::size_t i, const std::string& alias);

// An expression over the node bound to `alias`, reading it only through properties, valued per
// node from the distinct combinations of those properties' codes.
class ColumnExpression {
 public:
  ColumnExpression(const LabelColumns& nodes, const std::vector<std::string>& properties, const cypher::Expr& e,
                   const std::string& alias, const Params& params);
  // The value at node i: evaluated on the first node of its combination, then reused (where
  // every node has a value of its own, valid only until the next call).
  ExecResult<const core::RuntimeValue*> at(std::size_t i);

 private:
  const LabelColumns& nodes_;
  const std::vector<std::string>& properties_;
  const cypher::Expr& e_;
  const std::string& alias_;
  const Params& params_;
  std::vector<std::string> read_;
  std::vector<const LabelColumn*> columns_;
  std::vector<std::optional<core::RuntimeValue>> by_code_;  // one column: by code, absent last
  std::optional<core::RuntimeValue> own_;  // one column of a value per node: the last evaluated
  std::map<std::vector<std::uint32_t>, core::RuntimeValue> by_combination_;
  std::vector<std::uint32_t> combination_;
};

// The scan of one label under `input` (itself, or below Filters) read from the label's coded
// columns: when the plan reads its node only through named properties, and the Filters and
// `also_read` read it only through properties. `properties` names the columns: what the tests and
// `also_read` read, the listed properties but `_id` (the rows carry the id itself), and the label
// sets (the rows carry the labels a scan's rows carry).
struct ColumnScan {
  const plan::NodeScan* scan = nullptr;
  LabelScanTests tests;
  std::vector<std::string> properties;
  std::shared_ptr<const LabelColumns> nodes;
  // Which nodes pass the scan's tests and the Filters.
  ExecResult<std::vector<bool>> passing(const Params& params) const;
  // Node i as a row of the scan.
  core::Row row(std::size_t i) const;
};
ExecResult<std::optional<ColumnScan>> column_scan(const plan::LogicalPlan& input,
                                                  const std::vector<const cypher::Expr*>& also_read,
                                                  const read::Snapshot& snapshot);

// Which of the label's nodes pass every test: the pushed ones, then each Filter over the nodes left.
ExecResult<std::vector<bool>> passing_label_nodes(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                                  const LabelScanTests& tests, const std::string& alias,
                                                  const Params& params);

// The ids, ascending, of the nodes of `label` for which `test` is true, `test` reading the node
// bound to `alias` only through its properties; none where the coded columns cannot tell. The
// test's first error in the scan's order is the error.
ExecResult<std::optional<std::vector<core::NodeId>>> label_nodes_passing(const read::Snapshot& snapshot,
                                                                         const std::string& label,
                                                                         const std::string& alias,
                                                                         const cypher::Expr& test, const Params& params);

}  // namespace korvel::exec
