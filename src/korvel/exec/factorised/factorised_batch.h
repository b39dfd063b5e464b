// The intermediate result of the factorised executor: the rows of a result stored as a tree of
// partial bindings. Every row is the path from one node up to the root; bindings that many rows
// share (the prefix a pattern's matches extend) are stored once, in their common ancestor. An
// operator that extends rows appends nodes holding only the new bindings; one that drops rows
// only shortens the selection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// A variable name shared by every column that binds it.
using SharedName = std::shared_ptr<const std::string>;
SharedName shared_name(std::string_view text);

struct FactorColumn {
  SharedName name_;
  core::RuntimeValue value_;
};

struct FactorNode {
  std::vector<FactorColumn> columns_;
  // The node this one extends; absent only at the root. Always smaller than the node's own index.
  std::optional<std::uint32_t> parent_;
};

// Node 0 is the root (no columns, no parent). A selection entry is one row: the bindings on the
// path from that node to the root, the nearest binding of a name winning. Unselected nodes stay
// as ancestors of selected ones. One node may be selected more than once; each time is a row.
struct FactorizedBatch {
  std::vector<FactorNode> nodes_;
  std::vector<std::uint32_t> selection_;
};

// Node and selection indices are 32 bits wide: a batch holds at most this many of either.
inline constexpr std::uint64_t kMaxFactorEntries = 0xFFFFFFFFULL;

// Whether `count` entries may grow by `extra` without passing `kMaxFactorEntries`; otherwise the
// execution error that ends the operator.
ExecResult<void> check_factor_capacity(std::uint64_t count, std::uint64_t extra);

// An estimate of the bytes a batch holds, from a sample of its nodes (see query_memory.h), and of one node.
std::uint64_t estimate_factor_node_bytes(const FactorNode& node) noexcept;
std::uint64_t estimate_batch_bytes(const FactorizedBatch& batch) noexcept;

// Appends a node under `parent` and returns its index.
ExecResult<std::uint32_t> append_factor_node(FactorizedBatch& batch, std::uint32_t parent,
                                             std::vector<FactorColumn> columns);
ExecResult<void> select_factor_node(FactorizedBatch& batch, std::uint32_t node);

// The root alone, selected once: one row without bindings.
FactorizedBatch factor_unit();
// One node per row under the root, in row order; equal names share one string.
ExecResult<FactorizedBatch> factor_from_rows(RowList rows);

core::Row factor_row_to_map(const std::vector<FactorNode>& nodes, std::uint32_t node);
// The conversions to rows stop at a cancel or the deadline, as a batch may hold millions of rows.
ExecResult<RowList> factor_to_rows(const FactorizedBatch& batch);
// The rows holding only the bindings of `names` (those the path binds), for operators whose
// expressions read nothing else.
ExecResult<RowList> factor_partial_rows(const FactorizedBatch& batch, const std::set<std::string>& names);
// The value bound to `name` on the path from `node` to the root, nearest first; null when none.
const core::RuntimeValue* factor_lookup(const std::vector<FactorNode>& nodes, std::uint32_t node,
                                        std::string_view name);

// Every left row with every right row, left-major; on a name both sides bind the left value
// wins. The row cap is tested on the product's size before anything is built, and only when both
// sides have rows.
ExecResult<FactorizedBatch> flatten_factors(FactorizedBatch left, FactorizedBatch right);

// The rows of the selection entries [skip, skip + limit).
RowList factor_page_rows(const FactorizedBatch& batch, std::uint64_t skip, std::uint64_t limit);

}  // namespace korvel::exec
