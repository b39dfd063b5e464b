/*
 * Builds batches, reads rows out of them and converts between batches and row lists. Nodes are
 * appended to one vector and point to their parents by index, so the links stay valid when the
 * vector reallocates. Adding a row takes two steps, `append_factor_node` and then
 * `select_factor_node`; a node that is not selected is no row of its own. Reads start at a
 * selected node and follow `parent_` to the root, which is what lets the nearest binding win.
 */
#include "korvel/exec/factorised/factorised_batch.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

// Shares one string per distinct name across the nodes one operator appends.
class NameTable {
 public:
  // The reference stays valid while the table lives, since inserting into a `std::map` does not
  // move its other entries.
  const SharedName& get(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name, shared_name(name)).first;
    return it->second;
  }

 private:
  std::map<std::string, SharedName, std::less<>> names_;
};

}  // namespace

SharedName shared_name(std::string_view text) { return std::make_shared<const std::string>(text); }

ExecResult<void> check_factor_capacity(std::uint64_t count, std::uint64_t extra) {
  // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
  // overflow. With `count` at the maximum, an `extra` of 0 passes and 1 is refused.
  if (count > kMaxFactorEntries || extra > kMaxFactorEntries - count) {
    return std::unexpected(ExecError::runtime(
        fmt::format("factorised batch exceeds {} nodes or rows; run the query without KORVEL_FACTORIZE",
                    kMaxFactorEntries)));
  }
  return {};
}

std::uint64_t estimate_factor_node_bytes(const FactorNode& node) noexcept {
  // The node's slot twice, and a selection entry's: the batch's arrays grow by doubling. Its
  // columns are a block of their own.
  std::uint64_t total = 2 * (sizeof(FactorNode) + sizeof(std::uint32_t)) + kAllocationHeaderBytes +
                        node.columns_.capacity() * sizeof(FactorColumn);
  for (const FactorColumn& c : node.columns_) total += estimate_value_bytes(c.value_);
  return total;
}

std::uint64_t estimate_batch_bytes(const FactorizedBatch& batch) noexcept {
  const std::size_t n = batch.nodes_.size();
  std::uint64_t total = batch.selection_.capacity() * sizeof(std::uint32_t);
  // Without this return, `n - 1` below would wrap around for an empty batch.
  if (n == 0) return total;
  // The first, middle and last node stand for all. For n = 9 these are nodes 0, 4 and 8; if they
  // take 100, 300 and 200 bytes, the estimate is 600 * 9 / 3 = 1800. For n = 1 the same node is
  // counted three times, which the division evens out.
  const std::size_t picks[3] = {0, n / 2, n - 1};
  std::uint64_t sampled = 0;
  for (std::size_t i : picks) sampled += estimate_factor_node_bytes(batch.nodes_[i]);
  return total + sampled * n / 3;
}

ExecResult<std::uint32_t> append_factor_node(FactorizedBatch& batch, std::uint32_t parent,
                                             std::vector<FactorColumn> columns) {
  // Keeps the cast below exact, as the last index then fits in 32 bits. `parent` is not checked:
  // the caller must pass the index of a node already in the batch.
  KORVEL_TRY(check_factor_capacity(batch.nodes_.size(), 1));
  batch.nodes_.push_back(FactorNode{std::move(columns), parent});
  return static_cast<std::uint32_t>(batch.nodes_.size() - 1);
}

ExecResult<void> select_factor_node(FactorizedBatch& batch, std::uint32_t node) {
  KORVEL_TRY(check_factor_capacity(batch.selection_.size(), 1));
  batch.selection_.push_back(node);
  return {};
}

FactorizedBatch factor_unit() {
  FactorizedBatch out;
  out.nodes_.emplace_back();
  out.selection_.push_back(0);
  return out;
}

ExecResult<FactorizedBatch> factor_from_rows(RowList rows) {
  // The 1 is the root. Since this covers every node and selection entry, the loop can append
  // without testing again.
  KORVEL_TRY(check_factor_capacity(1, rows.size()));
  FactorizedBatch out;
  out.nodes_.reserve(rows.size() + 1);
  out.selection_.reserve(rows.size());
  out.nodes_.emplace_back();
  NameTable names;
  StopCheck stop;
  for (Row& row : rows) {
    KORVEL_TRY(stop.tick());
    FactorNode node;
    node.parent_ = 0;
    node.columns_.reserve(row.size());
    for (auto& [name, value] : row) node.columns_.push_back(FactorColumn{names.get(name), std::move(value)});
    out.nodes_.push_back(std::move(node));
    out.selection_.push_back(static_cast<std::uint32_t>(out.nodes_.size() - 1));
  }
  return out;
}

// With node 1 holding a = 1 and its child node 2 holding a = 5 and b = 2, the row of node 2 is a =
// 5, b = 2.
Row factor_row_to_map(const std::vector<FactorNode>& nodes, std::uint32_t node) {
  Row row;
  std::optional<std::uint32_t> at = node;
  while (at) {
    const FactorNode& n = nodes[*at];
    // The nearest binding of a name wins, and within one node the first column.
    for (const FactorColumn& c : n.columns_) row.try_emplace(*c.name_, c.value_);
    at = n.parent_;
  }
  return row;
}

ExecResult<RowList> factor_to_rows(const FactorizedBatch& batch) {
  RowList out;
  out.reserve(batch.selection_.size());
  StopCheck stop;
  for (std::uint32_t s : batch.selection_) {
    KORVEL_TRY(stop.tick());
    out.push_back(factor_row_to_map(batch.nodes_, s));
  }
  return out;
}

ExecResult<RowList> factor_partial_rows(const FactorizedBatch& batch, const std::set<std::string>& names) {
  RowList out;
  out.reserve(batch.selection_.size());
  StopCheck stop;
  for (std::uint32_t s : batch.selection_) {
    KORVEL_TRY(stop.tick());
    Row row;
    for (const std::string& name : names) {
      // A name the path does not bind is left out of the row rather than set to Null.
      if (const RuntimeValue* v = factor_lookup(batch.nodes_, s, name)) row.emplace(name, *v);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The result points into a node's columns and is no copy, so use it only while the nodes stay
// unchanged.
const RuntimeValue* factor_lookup(const std::vector<FactorNode>& nodes, std::uint32_t node, std::string_view name) {
  std::optional<std::uint32_t> at = node;
  while (at) {
    const FactorNode& n = nodes[*at];
    for (const FactorColumn& c : n.columns_) {
      if (*c.name_ == name) return &c.value_;
    }
    at = n.parent_;
  }
  return nullptr;
}

ExecResult<FactorizedBatch> flatten_factors(FactorizedBatch left, FactorizedBatch right) {
  FactorizedBatch out;
  out.nodes_ = std::move(left.nodes_);
  // The left nodes are returned with an empty selection, which means no rows.
  if (left.selection_.empty() || right.selection_.empty()) return out;
  KORVEL_TRY(check_cross_product_cap(left.selection_.size(), right.selection_.size()));
  KORVEL_ASSIGN_OR_RETURN(const RowList right_rows, factor_to_rows(right));
  // The right rows are copies by now, so its tree can be freed before the product grows.
  right = FactorizedBatch{};
  NameTable names;
  GrowthCharge growth;
  StopCheck stop;
  // Grown as the product is built: nothing is reserved for the whole product up front.
  for (std::uint32_t t : left.selection_) {
    KORVEL_TRY(growth.update(out.nodes_.size(), [&] { return estimate_factor_node_bytes(out.nodes_.back()); }));
    for (const Row& r : right_rows) {
      KORVEL_TRY(stop.tick());
      std::vector<FactorColumn> columns;
      columns.reserve(r.size());
      for (const auto& [name, value] : r) {
        // The new node lies nearer than the left row's nodes, so a right value stored under the
        // same name would hide the left one.
        if (!factor_lookup(out.nodes_, t, name)) columns.push_back(FactorColumn{names.get(name), value});
      }
      KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(out, t, std::move(columns)));
      KORVEL_TRY(select_factor_node(out, node));
    }
  }
  // Gives back what was charged while building; `execute_factorized` charges the finished batch by
  // its own estimate.
  release_query_memory(growth.charged());
  return out;
}

RowList factor_page_rows(const FactorizedBatch& batch, std::uint64_t skip, std::uint64_t limit) {
  RowList out;
  const std::uint64_t n = batch.selection_.size();
  // Comparing the output size with `limit` avoids computing `skip + limit`, which could overflow.
  // With 5 entries, skip 3 and limit 10 give entries 3 and 4, and a skip past the end gives no
  // rows.
  for (std::uint64_t i = skip; i < n && out.size() < limit; ++i) out.push_back(factor_row_to_map(batch.nodes_, batch.selection_[i]));
  return out;
}

}  // namespace korvel::exec
