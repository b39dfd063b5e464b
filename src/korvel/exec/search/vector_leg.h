// Exact vector search over the nodes of a label: every node holding the vector property is scored
// against the query, the best come first, and an optional filter is applied in rank order. No
// index is read; a declared vector index only names the label, property and metric to use.
// Shared by the search procedures, the vector-index query and the VectorSearch operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/core/index_descriptors.h"
#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

struct VectorLegRequest {
  const read::Snapshot* snapshot = nullptr;
  std::optional<std::string> label;  // absent: every live node is a candidate
  std::string property;
  core::RuntimeValue query;  // a Vector, a Vector8 or a list of numbers
  std::uint64_t k = 0;
  std::optional<std::uint64_t> ef;  // carried for index-style callers; exact search has no use for it
  core::VectorMetric metric = core::VectorMetric::Cosine;
  const cypher::Expr* filter = nullptr;  // over the two bindings below; kept only when it is true
  std::string node_binding = "node";
  std::string score_binding = "score";
  cypher::Span span{0, 0};  // carried by the conversion and dimension errors
  const Params* params = nullptr;
};

// At most `k` rows, best first, each binding the node binding to the node and the score binding
// to a Float: cosine similarity and dot product rank high first, euclidean distance low first.
// Equal scores keep ascending node-id order.
ExecResult<std::vector<core::Row>> vector_leg_search(const VectorLegRequest& request);

// The label, property and metric of the first declared vector index called `name` (exact bytes),
// or the argument error "no vector index named `{}`".
ExecResult<core::VectorIndexDescriptor> find_vector_index(const read::Snapshot& snapshot, std::string_view name);

}  // namespace korvel::exec
