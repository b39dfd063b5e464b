/*
 * Drops repeated rows in two steps: each row is turned into a byte key, and only rows sharing a
 * key are compared value by value. `DistinctRun::add` walks the kept rows under a key from the
 * newest back and keeps the new row when none equals it. Kept rows stay in arrival order across
 * calls, so `finish` just moves them out and ends the run's use.
 */
#include "korvel/exec/rows/distinct.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/compact_key.h"
#include "korvel/exec/values/key_table.h"

namespace korvel::exec {
namespace {

// Every binding's name behind its length, then its value's compact key: equal rows give equal keys.
void append_row_key(const core::Row& row, std::string& out) {
  for (const auto& [name, value] : row) {
    const std::uint64_t size = name.size();
    char bytes[sizeof(size)];
    std::memcpy(bytes, &size, sizeof(size));
    // The length marks where the name ends and the value's key begins, so bytes of one cannot pass
    // for bytes of the other.
    out.append(bytes, sizeof(size));
    out += name;
    append_compact_key(value, out);
  }
}

// NaN == NaN is false, so without the second test a row holding a NaN would never match its
// repeat.
bool same_float(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_value(const core::RuntimeValue& a, const core::RuntimeValue& b);

bool same_entries(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  // Equal sizes let the loop test only `x` against its end while `y` moves in step.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same_value(x->second, y->second)) return false;
  return true;
}

template <class List, class Same>
bool same_items(const List& a, const List& b, Same same) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// Structural equality (`==`: an integer never equals a float, 0.0 equals -0.0, nodes and
// relationships agree in labels and properties too), except that a NaN equals a NaN, as grouping
// keys have it.
bool same_value(const core::RuntimeValue& a, const core::RuntimeValue& b) {
  // Must come first: the visit takes its type from `a`, and `get_if` on `b` is dereferenced
  // unchecked. It also keeps 1 and 1.0 apart.
  if (a.kind() != b.kind()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = *b.get_if<T>();
        if constexpr (std::is_same_v<T, double>) {
          return same_float(x, y);
        } else if constexpr (std::is_same_v<T, core::FloatVector>) {
          return same_items(x, y, [](float p, float q) { return same_float(p, q); });
        } else if constexpr (std::is_same_v<T, core::Int8Vector>) {
          return x.codes_ == y.codes_ && same_float(x.scale_, y.scale_);
        } else if constexpr (std::is_same_v<T, core::RuntimeList>) {
          return same_items(x, y, same_value);
        } else if constexpr (std::is_same_v<T, core::PathValue>) {
          return same_items(x.elements_, y.elements_, same_value);
        } else if constexpr (std::is_same_v<T, core::RuntimeMap>) {
          return same_entries(x, y);
        } else if constexpr (std::is_same_v<T, base::CowBox<core::NodeValue>>) {
          return x->id_ == y->id_ && x->labels_ == y->labels_ && same_entries(x->properties_, y->properties_);
        } else if constexpr (std::is_same_v<T, base::CowBox<core::RelValue>>) {
          return x->edge_type_ == y->edge_type_ && x->src_ == y->src_ && x->dst_ == y->dst_ &&
                 same_entries(x->properties_, y->properties_);
        } else {
          return x == y;
        }
      },
      a.value());
}

bool same_row(const core::Row& a, const core::Row& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same_value(x->second, y->second)) return false;
  return true;
}

}  // namespace

DistinctRun::DistinctRun() = default;
DistinctRun::~DistinctRun() = default;

ExecResult<void> DistinctRun::add(std::vector<core::Row> rows) {
  // The keys seen are charged to the query's budget while they are held.
  KORVEL_TRY(held_.add(rows.size() * (sizeof(core::Row) + 2 * sizeof(std::size_t))));
  std::string key;
  for (auto& row : rows) {
    KORVEL_TRY(check_deadline_every(step_++));
    key.clear();
    append_row_key(row, key);
    const auto [number, fresh] = keys_.insert(key);
    if (fresh) {
      KORVEL_TRY(held_.add(key.size() + 48));
      // `latest_` is indexed by key number, so a new key's number has to equal the size of
      // `latest_` before this push.
      latest_.push_back(kNone);
    }
    bool duplicate = false;
    for (std::size_t at = latest_[number]; at != kNone; at = earlier_[at]) {
      if (same_row(kept_[at], row)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // The old head is saved before it is overwritten, and `kept_.size()` is read before the push,
    // while it is still the new row's index. With kept rows 0 and 3 under one key and a new row 5,
    // `earlier_[5]` becomes 3 and the next walk goes 5, 3, 0, `kNone`.
    earlier_.push_back(latest_[number]);
    latest_[number] = kept_.size();
    kept_.push_back(std::move(row));
  }
  return {};
}

std::vector<core::Row> DistinctRun::finish() && { return std::move(kept_); }

ExecResult<std::vector<core::Row>> distinct_rows(std::vector<core::Row> rows) {
  // Fewer than two rows cannot hold a repeat, so they go back without keys or a memory charge.
  if (rows.size() < 2) return rows;
  DistinctRun run;
  run.reserve(rows.size());
  KORVEL_TRY(run.add(std::move(rows)));
  return std::move(run).finish();
}

}  // namespace korvel::exec
