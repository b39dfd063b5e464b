// HashJoin, HashSemiJoin and AntiHashSemiJoin. Each join answers exactly what the equality filter it
// replaces would: rows are bucketed by a key under which Cypher-equal values collide (numbers by
// value, so 1 and 1.0 share a bucket), and every candidate pair is confirmed with Cypher equality.
// Null and NaN keys equal nothing, so such rows never join.
#include <algorithm>
#include <bit>
#include <string>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/compact_key.h"
#include "korvel/exec/values/value_equality.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;

// The values of one side's key expressions for one row, or none when one of them is null or NaN.
struct JoinKeyValues {
  std::vector<RuntimeValue> values;
  std::string bucket;
};

// Numbers are bucketed by their value as a double: an integer and an equal float collide, and two
// integers that round to one double only share a bucket, which the confirmation separates. Lists
// and maps are bucketed element by element the same way, since [1] equals [1.0].
void bucket_key(const RuntimeValue& v, std::string& out) {
  double d = 0;
  if (const std::int64_t* i = v.get_if<std::int64_t>()) {
    d = static_cast<double>(*i);
  } else if (const double* f = v.get_if<double>()) {
    d = *f;
  } else if (const auto* list = v.get_if<core::RuntimeList>()) {
    out += 'L' + std::to_string(list->size()) + ':';
    for (const RuntimeValue& item : *list) bucket_key(item, out);
    return;
  } else if (const auto* map = v.get_if<core::RuntimeMap>()) {
    out += 'M' + std::to_string(map->size()) + ':';
    for (const auto& [key, item] : *map) {
      out += std::to_string(key.size()) + '=' + key;
      bucket_key(item, out);
    }
    return;
  } else {
    // Equal exactly when the text keys are, without formatting a node's id or a string's text.
    append_compact_key(v, out);
    return;
  }
  if (d == 0) d = 0;  // one bucket for both zeros
  out += '#';  // then eight raw bytes: a fixed length, so keys stay self-delimiting
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

ExecResult<std::optional<JoinKeyValues>> join_key(const std::vector<plan::JoinKey>& keys, bool first_side,
                                                  const Row& row, const Params& params) {
  JoinKeyValues out;
  out.values.reserve(keys.size());
  for (const plan::JoinKey& key : keys) {
    auto value = evaluate(first_side ? key.first : key.second, row, params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    if (value->is_null()) return std::nullopt;
    if (const double* f = value->get_if<double>(); f && std::isnan(*f)) return std::nullopt;
    bucket_key(*value, out.bucket);
    out.values.push_back(std::move(*value));
  }
  return out;
}

bool keys_equal(const JoinKeyValues& a, const JoinKeyValues& b) {
  for (std::size_t i = 0; i < a.values.size(); ++i)
    if (!runtime_values_equal(a.values[i], b.values[i])) return false;
  return true;
}

// `base` with `top`'s bindings laid over it.
Row overlay(const Row& base, const Row& top) {
  Row merged = base;
  for (const auto& [name, value] : top) merged.insert_or_assign(name, value);
  return merged;
}

ExecResult<bool> residual_holds(const std::optional<cypher::Expr>& residual, const Row& row, const Params& params) {
  if (!residual) return true;
  auto value = evaluate(*residual, row, params);
  if (!value) return std::unexpected(ExecError(std::move(value).error()));
  const bool* b = value->get_if<bool>();
  return b && *b;
}

struct Keyed {
  JoinKeyValues key;
  Row row;
};
// Rows in input order per bucket.
using Table = std::unordered_map<std::string, std::vector<Keyed>>;

// With `keys_only` (a semi join without residual, which asks only whether a key occurs) the rows
// are released as they are read and each distinct key is kept once.
// The table's keys and entries are charged to `held` (its rows were charged as the input).
ExecResult<Table> build_table(RowList rows, const std::vector<plan::JoinKey>& keys, bool first_side,
                              const Params& params, HeldMemory& held, bool keys_only = false) {
  Table table;
  std::size_t step = 0;
  for (Row& row : rows) {
    KORVEL_TRY(check_deadline_every(step++));
    KORVEL_ASSIGN_OR_RETURN(std::optional<JoinKeyValues> key, join_key(keys, first_side, row, params));
    if (!key) continue;
    std::uint64_t bytes = sizeof(Keyed) + 2 * key->bucket.capacity() + 64;
    for (const auto& v : key->values) bytes += sizeof(v) + estimate_value_bytes(v);
    KORVEL_TRY(held.add(bytes));
    std::vector<Keyed>& entry = table[key->bucket];
    if (keys_only) {
      Row().swap(row);
      if (std::ranges::any_of(entry, [&](const Keyed& k) { return keys_equal(k.key, *key); })) continue;
      entry.push_back(Keyed{std::move(*key), Row()});
    } else {
      entry.push_back(Keyed{std::move(*key), std::move(row)});
    }
  }
  return table;
}

}  // namespace

ExecResult<RowList> hash_join_rows(RowList build, RowList probe, const plan::HashJoin& op, const Params& params) {
  // No pair of rows exists, so the filter this join stands for would compute no key at all.
  if (build.empty() || probe.empty()) return RowList{};
  HeldMemory held;
  KORVEL_ASSIGN_OR_RETURN(Table table, build_table(std::move(build), op.keys_, /*first_side=*/true, params, held));
  RowList out;
  std::size_t step = 0;
  for (const Row& row : probe) {
    KORVEL_TRY(check_deadline_every(step++));
    KORVEL_ASSIGN_OR_RETURN(std::optional<JoinKeyValues> key, join_key(op.keys_, false, row, params));
    if (!key) continue;
    auto it = table.find(key->bucket);
    if (it == table.end()) continue;
    for (const Keyed& candidate : it->second) {
      KORVEL_TRY(check_deadline_every(step++));
      if (!keys_equal(candidate.key, *key)) continue;
      Row merged = overlay(candidate.row, row);
      KORVEL_ASSIGN_OR_RETURN(bool keep, residual_holds(op.residual_, merged, params));
      if (keep) out.push_back(std::move(merged));
    }
  }
  return out;
}

ExecResult<RowList> hash_semi_join_rows(RowList outer, RowList inner, const plan::HashSemiJoin& op,
                                        const Params& params) {
  if (outer.empty()) return RowList{};
  // The first expression of a key pair reads the outer (first) input, the second the inner one.
  HeldMemory held;
  KORVEL_ASSIGN_OR_RETURN(Table table, build_table(std::move(inner), op.keys_, /*first_side=*/false, params, held,
                                                   /*keys_only=*/!op.residual_));
  RowList out;
  std::size_t step = 0;
  for (Row& row : outer) {
    KORVEL_TRY(check_deadline_every(step++));
    KORVEL_ASSIGN_OR_RETURN(std::optional<JoinKeyValues> key, join_key(op.keys_, true, row, params));
    bool matched = false;
    if (key) {
      if (auto it = table.find(key->bucket); it != table.end()) {
        for (const Keyed& candidate : it->second) {
          KORVEL_TRY(check_deadline_every(step++));
          if (!keys_equal(*key, candidate.key)) continue;
          if (op.residual_) {
            KORVEL_ASSIGN_OR_RETURN(bool holds, residual_holds(op.residual_, overlay(candidate.row, row), params));
            if (!holds) continue;
          }
          matched = true;
          break;
        }
      }
    }
    if (matched != op.anti_) out.push_back(std::move(row));
  }
  return out;
}

// Build sides up to this many rows are keyed once more for their probe side.
constexpr std::size_t kKeySetRows = 1 << 16;

struct JoinKeySet::Impl {
  std::vector<plan::JoinKey> keys;
  const Params* params = nullptr;
  HeldMemory held;
  Table table;  // keys only
};

std::shared_ptr<const JoinKeySet> JoinKeySet::of_build_rows(const RowList& rows, const plan::HashJoin& op,
                                                            const Params& params) {
  if (rows.size() > kKeySetRows) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->keys = op.keys_;
  impl->params = &params;
  // The table is built of copies of the bindings the build keys read; the join keeps the rows.
  std::set<std::string> read;
  for (const plan::JoinKey& key : op.keys_) plan::expr_variables(key.first, read);
  RowList copies;
  copies.reserve(rows.size());
  for (const Row& row : rows) {
    Row keyed;
    for (const std::string& name : read)
      if (auto it = row.find(name); it != row.end()) keyed.insert_or_assign(it->first, it->second);
    copies.push_back(std::move(keyed));
  }
  auto table = build_table(std::move(copies), op.keys_, /*first_side=*/true, params, impl->held, /*keys_only=*/true);
  if (!table) return nullptr;
  impl->table = std::move(*table);
  auto out = std::make_shared<JoinKeySet>();
  out->impl_ = std::move(impl);
  return out;
}

bool JoinKeySet::may_join(const Row& row) const {
  auto key = join_key(impl_->keys, /*first_side=*/false, row, *impl_->params);
  if (!key) return true;
  if (!*key) return false;
  auto it = impl_->table.find((*key)->bucket);
  return it != impl_->table.end() &&
         std::ranges::any_of(it->second, [&](const Keyed& k) { return keys_equal(k.key, **key); });
}

struct JoinTable::Impl {
  std::vector<plan::JoinKey> keys;
  bool first_side = true;
  HeldMemory held;  // given back when the last holder of the table lets it go
  Table table;
};

ExecResult<JoinTable> JoinTable::build(RowList rows, const std::vector<plan::JoinKey>& keys, bool first_side,
                                       const Params& params) {
  auto impl = std::make_shared<Impl>();
  impl->keys = keys;
  impl->first_side = first_side;
  KORVEL_ASSIGN_OR_RETURN(Table table, build_table(std::move(rows), keys, first_side, params, impl->held));
  impl->table = std::move(table);
  JoinTable out;
  out.impl_ = std::move(impl);
  return out;
}

ExecResult<std::vector<const Row*>> JoinTable::matches(const Row& row, const std::optional<cypher::Expr>& residual,
                                                       bool first_only, const Params& params) const {
  std::vector<const Row*> out;
  KORVEL_ASSIGN_OR_RETURN(std::optional<JoinKeyValues> key, join_key(impl_->keys, !impl_->first_side, row, params));
  if (!key) return out;
  auto it = impl_->table.find(key->bucket);
  if (it == impl_->table.end()) return out;
  StopCheck stop;  // a bucket of many rows, met by many probes, is long work
  for (const Keyed& candidate : it->second) {
    KORVEL_TRY(stop.tick());
    if (!keys_equal(candidate.key, *key)) continue;
    if (residual) {
      KORVEL_ASSIGN_OR_RETURN(bool holds, residual_holds(residual, overlay(candidate.row, row), params));
      if (!holds) continue;
    }
    out.push_back(&candidate.row);
    if (first_only) break;
  }
  return out;
}

ExecResult<RowList> join_probe_rows(const JoinTable& table, const RowList& probe, const Params& params) {
  RowList out;
  std::size_t step = 0;
  for (const Row& row : probe) {
    KORVEL_TRY(check_deadline_every(step++));
    KORVEL_ASSIGN_OR_RETURN(std::vector<const Row*> matched, table.matches(row, std::nullopt, false, params));
    for (const Row* built : matched) out.push_back(overlay(*built, row));
  }
  return out;
}

}  // namespace korvel::exec
