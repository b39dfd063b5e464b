// Aggregation: rows grouped by the value keys of the grouping expressions, one output row per
// group, groups in the byte order of their composite keys.
#include <fmt/format.h>

#include <limits>
#include <optional>

#include <map>
#include <unordered_set>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/value_key.h"
#include "korvel/exec/values/value_order.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

struct Group {
  std::vector<RuntimeValue> key_values;
  std::vector<std::size_t> rows;  // positions in the input, in input order
};
// A group's own bytes beside its key text and values: the map node and the group.
constexpr std::uint64_t kGroupBytes = 64 + sizeof(Group);

// The non-null argument values of the group's rows, in row order; with `distinct` only the first
// value of each value key.
ExecResult<std::vector<RuntimeValue>> argument_values(const RowList& rows, const Group& group,
                                                      const cypher::Expr& argument, bool distinct,
                                                      const Params& params) {
  std::vector<RuntimeValue> out;
  std::unordered_set<std::string> seen;
  for (std::size_t i : group.rows) {
    auto value = evaluate(argument, rows[i], params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    if (value->is_null()) continue;
    if (distinct && !seen.insert(value_key(*value)).second) continue;
    out.push_back(std::move(*value));
  }
  return out;
}

// count(expression) without DISTINCT keeps no values.
ExecResult<RuntimeValue> count_non_null(const RowList& rows, const Group& group, const cypher::Expr& argument,
                                        const Params& params) {
  std::int64_t n = 0;
  for (std::size_t i : group.rows) {
    auto value = evaluate(argument, rows[i], params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    if (!value->is_null()) ++n;
  }
  return RuntimeValue::integer(n);
}

std::unexpected<ExecError> integer_overflow(const cypher::Expr& argument) {
  return std::unexpected(ExecError(EvalError{"integer overflow", argument.span}));
}

// The running total of sum and avg: integers add exactly until the first float; from there the
// total is a float. `wide` holds the integers, out of the 64-bit range only for avg.
struct Total {
  __int128 wide = 0;
  std::optional<double> floating;
};

ExecResult<Total> add_values(const std::vector<RuntimeValue>& values) {
  Total total;
  for (const RuntimeValue& v : values) {
    if (const auto* i = v.get_if<std::int64_t>()) {
      if (total.floating) {
        *total.floating += static_cast<double>(*i);
      } else {
        total.wide += *i;  // at most 2^64 values of magnitude 2^63: no 128-bit overflow
      }
    } else if (const auto* f = v.get_if<double>()) {
      if (!total.floating) total.floating = static_cast<double>(total.wide);
      *total.floating += *f;
    } else {
      return std::unexpected(
          ExecError::runtime(fmt::format("sum/avg requires numeric values, got {}", v.type_name())));
    }
  }
  return total;
}

// Null over no values; an integer sum outside the 64-bit range fails with "integer overflow".
ExecResult<RuntimeValue> sum_values(const std::vector<RuntimeValue>& values, const cypher::Expr& argument) {
  if (values.empty()) return RuntimeValue::null();
  KORVEL_ASSIGN_OR_RETURN(Total total, add_values(values));
  if (total.floating) return RuntimeValue::floating(*total.floating);
  if (total.wide > std::numeric_limits<std::int64_t>::max() || total.wide < std::numeric_limits<std::int64_t>::min()) {
    return integer_overflow(argument);
  }
  return RuntimeValue::integer(static_cast<std::int64_t>(total.wide));
}

// The mean as a float; integers are summed in 128 bits, so their mean never overflows.
ExecResult<RuntimeValue> avg_values(const std::vector<RuntimeValue>& values) {
  if (values.empty()) return RuntimeValue::null();
  KORVEL_ASSIGN_OR_RETURN(Total total, add_values(values));
  const double sum = total.floating ? *total.floating : static_cast<double>(total.wide);
  return RuntimeValue::floating(sum / static_cast<double>(values.size()));
}

// The least or greatest value in the total order of values; min keeps the earlier of two tied
// values, max the later one.
RuntimeValue fold_extreme(std::vector<RuntimeValue> values, bool max) {
  if (values.empty()) return RuntimeValue::null();
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int c = order_values(values[best], values[i]);
    if (max ? c <= 0 : c > 0) best = i;
  }
  return std::move(values[best]);
}

ExecResult<RuntimeValue> compute(const RowList& rows, const Group& group, const plan::AggregateCall& call,
                                 const Params& params) {
  return std::visit(
      [&](const auto& c) -> ExecResult<RuntimeValue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
          if (!c.argument_) return RuntimeValue::integer(static_cast<std::int64_t>(group.rows.size()));
          if (!c.distinct_) return count_non_null(rows, group, *c.argument_, params);
          auto values = argument_values(rows, group, *c.argument_, c.distinct_, params);
          if (!values) return std::unexpected(std::move(values).error());
          return RuntimeValue::integer(static_cast<std::int64_t>(values->size()));
        } else {
          bool distinct = false;
          if constexpr (requires { c.distinct_; }) distinct = c.distinct_;
          auto values = argument_values(rows, group, c.argument_, distinct, params);
          if (!values) return std::unexpected(std::move(values).error());
          if constexpr (std::is_same_v<C, plan::AggregateCall::Sum>) return sum_values(*values, c.argument_);
          if constexpr (std::is_same_v<C, plan::AggregateCall::Avg>) return avg_values(*values);
          if constexpr (std::is_same_v<C, plan::AggregateCall::Min>) return fold_extreme(std::move(*values), false);
          if constexpr (std::is_same_v<C, plan::AggregateCall::Max>) return fold_extreme(std::move(*values), true);
          if constexpr (std::is_same_v<C, plan::AggregateCall::Collect>) return RuntimeValue::list(std::move(*values));
        }
      },
      call.call_);
}

}  // namespace

ExecResult<RowList> exec_aggregate(RowList rows, const std::vector<plan::GroupKey>& group_keys,
                                   const std::vector<plan::AggregateItem>& aggregates, const Params& params) {
  std::map<std::string, Group> groups;
  // The groups and their row lists are charged to the query's budget while they are built.
  HeldMemory held;
  if (group_keys.empty()) {
    // One group of every row, also when there are none.
    Group& all = groups[std::string()];
    KORVEL_TRY(held.add(rows.size() * sizeof(std::size_t)));
    all.rows.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) all.rows[i] = i;
  }
  for (std::size_t i = 0; i < rows.size() && !group_keys.empty(); ++i) {
    // Grouping many rows stops on a cancel or deadline too.
    if ((i & 4095) == 0)
      if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    std::vector<RuntimeValue> values;
    std::string composite;
    values.reserve(group_keys.size());
    for (const plan::GroupKey& key : group_keys) {
      auto value = evaluate(key.expr_, rows[i], params);
      if (!value) return std::unexpected(ExecError(std::move(value).error()));
      value_key(*value, composite);
      composite += '|';
      values.push_back(std::move(*value));
    }
    std::uint64_t bytes = sizeof(std::size_t);
    if (groups.find(composite) == groups.end()) {
      bytes += kGroupBytes + composite.capacity();
      for (const RuntimeValue& v : values) bytes += estimate_value_bytes(v);
    }
    auto [it, fresh] = groups.try_emplace(std::move(composite));
    if (fresh) it->second.key_values = std::move(values);
    it->second.rows.push_back(i);
    KORVEL_TRY(held.add(bytes));
  }
  KORVEL_TRY(held.flush());

  RowList out;
  out.reserve(groups.size());
  for (auto& [composite, group] : groups) {
    Row row;
    for (std::size_t k = 0; k < group_keys.size(); ++k)
      row.insert_or_assign(group_keys[k].name_, std::move(group.key_values[k]));
    for (const plan::AggregateItem& item : aggregates) {
      auto value = compute(rows, group, item.call_, params);
      if (!value) return std::unexpected(std::move(value).error());
      row.insert_or_assign(item.name_, std::move(*value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace korvel::exec
