// Aggregation: rows grouped by the value keys of the grouping expressions, one output row per
// group, groups in the byte order of their composite keys. Each aggregate is folded as its rows
// come, in input order, so no group keeps its rows.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/aggregate_run.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/values/compact_key.h"
#include "korvel/exec/values/value_key.h"
#include "korvel/exec/values/value_order.h"

namespace korvel::exec {

using core::Row;
using core::RuntimeValue;

// The running state of one aggregate in one group.
struct AggregateRun::Fold {
  // count: the rows or non-null values counted; sum and avg: the values added.
  std::int64_t count = 0;
  // sum and avg: integers add exactly in `wide` until the first float; from there the total is a
  // float. `wide` leaves the 64-bit range only for avg (at most 2^64 values of magnitude 2^63: no
  // 128-bit overflow).
  __int128 wide = 0;
  std::optional<double> floating;
  // min and max: the extreme so far.
  std::optional<RuntimeValue> best;
  // collect: the values in row order.
  core::RuntimeList collected;
  // DISTINCT: the keys of the values taken so far, and the integer met last (runs of one value,
  // as in rows sorted by it, skip the key).
  std::unique_ptr<KeyTable> seen;
  std::optional<std::int64_t> last_integer;
  // The first evaluation error in row order, which ends the fold; else the first value sum or avg
  // could not add. Held apart, so that a fold without errors stays small.
  std::unique_ptr<ExecError> eval_error;
  std::unique_ptr<ExecError> type_error;
};

namespace {

constexpr std::uint64_t kGroupBytes = 64 + sizeof(std::vector<RuntimeValue>) + sizeof(std::uint64_t) +
                                      sizeof(std::vector<AggregateRun::Fold>);

const cypher::Expr* argument_of(const plan::AggregateCall& call) {
  return std::visit(
      [](const auto& c) -> const cypher::Expr* {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
          return c.argument_ ? &*c.argument_ : nullptr;
        } else {
          return &c.argument_;
        }
      },
      call.call_);
}

bool is_distinct(const plan::AggregateCall& call) {
  return std::visit(
      [](const auto& c) {
        if constexpr (requires { c.distinct_; }) return c.distinct_;
        return false;
      },
      call.call_);
}

// The value a plain variable reads, without a copy; null for every other expression and for a
// variable the row does not bind (whose evaluation fails).
const RuntimeValue* bound_variable(const cypher::Expr& expr, const Row& row) {
  const auto* variable = std::get_if<cypher::Expr::Variable>(&expr.node);
  if (variable == nullptr) return nullptr;
  const auto it = row.find(variable->identifier.name);
  return it == row.end() ? nullptr : &it->second;
}

// The value of `expr` in `row`: borrowed from the row for a bound variable, else evaluated into
// `owned`.
ExecResult<const RuntimeValue*> value_in(const cypher::Expr& expr, const Row& row, const Params& params,
                                         RuntimeValue& owned) {
  if (const RuntimeValue* bound = bound_variable(expr, row)) return bound;
  auto value = evaluate(expr, row, params);
  if (!value) return std::unexpected(ExecError(std::move(value).error()));
  owned = std::move(*value);
  return &owned;
}

std::unexpected<ExecError> integer_overflow(const cypher::Expr& argument) {
  return std::unexpected(ExecError(EvalError{"integer overflow", argument.span}));
}

// Adds one value to a sum or avg; a value that is no number stops the fold with its type error.
void add_number(AggregateRun::Fold& fold, const RuntimeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) {
    if (fold.floating) {
      *fold.floating += static_cast<double>(*i);
    } else {
      fold.wide += *i;
    }
  } else if (const auto* f = v.get_if<double>()) {
    if (!fold.floating) fold.floating = static_cast<double>(fold.wide);
    *fold.floating += *f;
  } else {
    fold.type_error = std::make_unique<ExecError>(
        ExecError::runtime(fmt::format("sum/avg requires numeric values, got {}", v.type_name())));
    return;
  }
  ++fold.count;
}

// The result of a finished fold, or its error.
ExecResult<RuntimeValue> fold_result(AggregateRun::Fold& fold, const plan::AggregateCall& call,
                                     std::uint64_t group_rows) {
  if (fold.eval_error) return std::unexpected(std::move(*fold.eval_error));
  if (fold.type_error) return std::unexpected(std::move(*fold.type_error));
  return std::visit(
      [&](const auto& c) -> ExecResult<RuntimeValue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
          if (!c.argument_) return RuntimeValue::integer(static_cast<std::int64_t>(group_rows));
          return RuntimeValue::integer(fold.count);
        } else if constexpr (std::is_same_v<C, plan::AggregateCall::Sum>) {
          if (fold.count == 0) return RuntimeValue::null();
          if (fold.floating) return RuntimeValue::floating(*fold.floating);
          if (fold.wide > std::numeric_limits<std::int64_t>::max() ||
              fold.wide < std::numeric_limits<std::int64_t>::min())
            return integer_overflow(c.argument_);
          return RuntimeValue::integer(static_cast<std::int64_t>(fold.wide));
        } else if constexpr (std::is_same_v<C, plan::AggregateCall::Avg>) {
          // The mean as a float; integers are summed in 128 bits, so their mean never overflows.
          if (fold.count == 0) return RuntimeValue::null();
          const double sum = fold.floating ? *fold.floating : static_cast<double>(fold.wide);
          return RuntimeValue::floating(sum / static_cast<double>(fold.count));
        } else if constexpr (std::is_same_v<C, plan::AggregateCall::Collect>) {
          return RuntimeValue::list(std::move(fold.collected));
        } else {
          return fold.best ? std::move(*fold.best) : RuntimeValue::null();
        }
      },
      call.call_);
}

}  // namespace

AggregateRun::AggregateRun(const std::vector<plan::GroupKey>& group_keys,
                           const std::vector<plan::AggregateItem>& aggregates, const Params& params)
    : group_keys_(group_keys), aggregates_(aggregates), params_(params) {
  // Without grouping keys there is one group of every row, also when there are none.
  if (group_keys_.empty()) new_group({});
}

AggregateRun::~AggregateRun() = default;

AggregateRun::Group& AggregateRun::new_group(std::vector<RuntimeValue> key_values) {
  Group& group = groups_.emplace_back();
  group.key_values = std::move(key_values);
  group.folds.resize(aggregates_.size());
  return group;
}

ExecResult<void> AggregateRun::fold_row(Group& group, const Row& row) {
  ++group.rows;
  for (std::size_t k = 0; k < aggregates_.size(); ++k) {
    const plan::AggregateCall& call = aggregates_[k].call_;
    const cypher::Expr* argument = argument_of(call);
    if (argument == nullptr) continue;  // count(*)
    Fold& fold = group.folds[k];
    if (fold.eval_error) continue;
    RuntimeValue owned;
    auto found = value_in(*argument, row, params_, owned);
    if (!found) {
      fold.eval_error = std::make_unique<ExecError>(std::move(found).error());
      continue;
    }
    const RuntimeValue& value = **found;
    if (value.is_null()) continue;
    if (is_distinct(call)) {
      const auto* integer = value.get_if<std::int64_t>();
      if (integer != nullptr && fold.last_integer == *integer) continue;
      if (integer != nullptr) fold.last_integer = *integer;
      if (!fold.seen) fold.seen = std::make_unique<KeyTable>();
      scratch_.clear();
      append_compact_key(value, scratch_);
      if (!fold.seen->insert(scratch_).second) continue;
      KORVEL_TRY(held_.add(scratch_.size() + 3 * sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t)));
    }
    // A value kept by the fold is taken over when it was evaluated, copied when the row holds it.
    auto take = [&] { return &value == &owned ? std::move(owned) : value; };
    KORVEL_TRY(std::visit(
        [&](const auto& c) -> ExecResult<void> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            ++fold.count;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Sum> ||
                               std::is_same_v<C, plan::AggregateCall::Avg>) {
            if (!fold.type_error) add_number(fold, value);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Collect>) {
            KORVEL_TRY(held_.add(sizeof(RuntimeValue) + estimate_value_bytes(value)));
            fold.collected.push_back(take());
          } else {
            // min keeps the earlier of two tied values, max the later one.
            constexpr bool kMax = std::is_same_v<C, plan::AggregateCall::Max>;
            if (!fold.best) {
              fold.best = take();
            } else {
              const int c2 = order_values(*fold.best, value);
              if (kMax ? c2 <= 0 : c2 > 0) fold.best = take();
            }
          }
          return {};
        },
        call.call_));
  }
  return {};
}

ExecResult<void> AggregateRun::add(std::span<const Row> rows) {
  for (const Row& row : rows) {
    // Folding many rows stops on a cancel or deadline too.
    KORVEL_TRY(check_deadline_every(rows_seen_++));
    if (key_error_) continue;  // the rest of the input only matters to the operators below
    if (group_keys_.empty()) {
      KORVEL_TRY(fold_row(groups_.front(), row));
      continue;
    }
    scratch_.clear();
    key_values_.resize(group_keys_.size());
    key_refs_.clear();
    for (std::size_t k = 0; k < group_keys_.size(); ++k) {
      auto found = value_in(group_keys_[k].expr_, row, params_, key_values_[k]);
      if (!found) {
        key_error_ = std::move(found).error();
        break;
      }
      append_compact_key(**found, scratch_);
      key_refs_.push_back(*found);
    }
    if (key_error_) continue;
    auto [number, fresh] = group_numbers_.insert(scratch_);
    if (fresh) {
      std::vector<RuntimeValue> values;
      values.reserve(group_keys_.size());
      std::uint64_t bytes = kGroupBytes + scratch_.size() + aggregates_.size() * sizeof(Fold);
      for (std::size_t k = 0; k < group_keys_.size(); ++k) {
        values.push_back(key_refs_[k] == &key_values_[k] ? std::move(key_values_[k]) : *key_refs_[k]);
        bytes += sizeof(RuntimeValue) + estimate_value_bytes(values.back());
      }
      KORVEL_TRY(held_.add(bytes));
      new_group(std::move(values));
    }
    KORVEL_TRY(fold_row(groups_[number], row));
  }
  return {};
}

bool AggregateRun::mergeable(const std::vector<plan::AggregateItem>& aggregates) {
  return std::ranges::none_of(aggregates, [](const plan::AggregateItem& item) {
    return std::holds_alternative<plan::AggregateCall::Sum>(item.call_.call_) ||
           std::holds_alternative<plan::AggregateCall::Avg>(item.call_.call_);
  });
}

ExecResult<void> AggregateRun::merge_group(Group& group, Group&& later) {
  group.rows += later.rows;
  for (std::size_t k = 0; k < aggregates_.size(); ++k) {
    Fold& fold = group.folds[k];
    Fold& next = later.folds[k];
    // An evaluation error ends a fold: nothing after it counts.
    if (fold.eval_error) continue;
    const plan::AggregateCall& call = aggregates_[k].call_;
    // The later part's distinct values that this part had not met, in the order met.
    std::vector<std::uint32_t> fresh;
    if (is_distinct(call) && next.seen) {
      if (!fold.seen) fold.seen = std::make_unique<KeyTable>();
      for (std::uint32_t n = 0; n < next.seen->size(); ++n) {
        const std::string_view key = next.seen->key(n);
        if (!fold.seen->insert(key).second) continue;
        fresh.push_back(n);
        KORVEL_TRY(held_.add(key.size() + 3 * sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t)));
      }
    }
    const bool distinct = is_distinct(call);
    KORVEL_TRY(std::visit(
        [&](const auto& c) -> ExecResult<void> {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            fold.count += distinct ? static_cast<std::int64_t>(fresh.size()) : next.count;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Collect>) {
            // A distinct collect holds its values in the order of its seen keys.
            auto append = [&](RuntimeValue value) -> ExecResult<void> {
              KORVEL_TRY(held_.add(sizeof(RuntimeValue) + estimate_value_bytes(value)));
              fold.collected.push_back(std::move(value));
              return {};
            };
            if (distinct) {
              for (std::uint32_t n : fresh) KORVEL_TRY(append(std::move(next.collected[n])));
            } else {
              for (RuntimeValue& value : next.collected) KORVEL_TRY(append(std::move(value)));
            }
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Min> ||
                               std::is_same_v<C, plan::AggregateCall::Max>) {
            // min keeps the earlier of two tied values, max the later one.
            constexpr bool kMax = std::is_same_v<C, plan::AggregateCall::Max>;
            if (next.best) {
              if (!fold.best) {
                fold.best = std::move(next.best);
              } else {
                const int c2 = order_values(*fold.best, *next.best);
                if (kMax ? c2 <= 0 : c2 > 0) fold.best = std::move(next.best);
              }
            }
          }
          return {};
        },
        call.call_));
    if (next.last_integer) fold.last_integer = next.last_integer;
    if (next.eval_error) fold.eval_error = std::move(next.eval_error);
  }
  return {};
}

ExecResult<void> AggregateRun::merge(AggregateRun&& later) {
  rows_seen_ += later.rows_seen_;
  // After a key error the rest of the input only matters to the operators below.
  if (key_error_) return {};
  if (group_keys_.empty()) {
    KORVEL_TRY(merge_group(groups_.front(), std::move(later.groups_.front())));
  } else {
    for (Group& group : later.groups_) {
      KORVEL_TRY(check_deadline());
      scratch_.clear();
      for (const RuntimeValue& v : group.key_values) append_compact_key(v, scratch_);
      auto [number, fresh] = group_numbers_.insert(scratch_);
      if (!fresh) {
        KORVEL_TRY(merge_group(groups_[number], std::move(group)));
        continue;
      }
      std::uint64_t bytes = kGroupBytes + scratch_.size() + aggregates_.size() * sizeof(Fold);
      for (const RuntimeValue& v : group.key_values) bytes += sizeof(RuntimeValue) + estimate_value_bytes(v);
      for (const Fold& fold : group.folds) {
        for (const RuntimeValue& v : fold.collected) bytes += sizeof(RuntimeValue) + estimate_value_bytes(v);
        if (fold.seen) bytes += fold.seen->held_bytes();
      }
      KORVEL_TRY(held_.add(bytes));
      groups_.push_back(std::move(group));
    }
  }
  if (later.key_error_) key_error_ = std::move(later.key_error_);
  return {};
}

ExecResult<std::vector<Row>> AggregateRun::finish() {
  if (key_error_) return std::unexpected(std::move(*key_error_));
  KORVEL_TRY(held_.flush());
  // Groups in the byte order of their composite text keys, made once per group.
  std::vector<std::uint32_t> order(groups_.size());
  std::iota(order.begin(), order.end(), 0U);
  StopCheck stop;
  if (!group_keys_.empty() && groups_.size() > 1) {
    std::vector<std::string> texts(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      KORVEL_TRY(stop.tick());
      for (const RuntimeValue& v : groups_[g].key_values) {
        value_key(v, texts[g]);
        texts[g] += '|';
      }
    }
    KORVEL_TRY(stoppable_stable_sort(order.begin(), order.end(),
                                     [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; }));
  }
  std::vector<Row> out;
  out.reserve(groups_.size());
  for (std::uint32_t g : order) {
    KORVEL_TRY(stop.tick());
    Group& group = groups_[g];
    Row row;
    row.reserve(group_keys_.size() + aggregates_.size());
    for (std::size_t k = 0; k < group_keys_.size(); ++k)
      row.insert_or_assign(group_keys_[k].name_, std::move(group.key_values[k]));
    for (std::size_t k = 0; k < aggregates_.size(); ++k) {
      KORVEL_ASSIGN_OR_RETURN(RuntimeValue value, fold_result(group.folds[k], aggregates_[k].call_, group.rows));
      row.insert_or_assign(aggregates_[k].name_, std::move(value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> exec_aggregate(RowList rows, const std::vector<plan::GroupKey>& group_keys,
                                   const std::vector<plan::AggregateItem>& aggregates, const Params& params) {
  AggregateRun run(group_keys, aggregates, params);
  KORVEL_TRY(run.add(rows));
  rows.clear();
  return run.finish();
}

}  // namespace korvel::exec
