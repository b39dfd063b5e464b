/*
 * Holds two separate comparisons. compare_values serves the operators: it walks lists itself,
 * singles out NaN, and leaves other pairs to core::compare_runtime_values, so it can answer that
 * there is no order. order_values always yields an order: it ranks the kinds first, then calls a
 * helper for the shared kind, and the list and map helpers call back into it. The helpers give NaN
 * a fixed place before using plain `<`, which keeps the result usable for sorting.
 */
#include "korvel/exec/values/value_order.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string_view>

#include "korvel/core/runtime_value_order.h"

namespace korvel::exec {

using core::RuntimeKind;
using core::RuntimeValue;

namespace {

bool is_nan(const RuntimeValue& v) {
  const double* d = v.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

bool is_number(const RuntimeValue& v) {
  return v.kind() == RuntimeKind::Integer || v.kind() == RuntimeKind::Float;
}

// Compares instead of subtracting, which could overflow for integers or wrap for sizes. Neither
// side being less counts as a tie, so a NaN would tie with everything; callers deal with NaN
// first. For bools, false comes before true.
int sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The rank of each kind in the total order.
int kind_rank(const RuntimeValue& v) {
  // Kinds that share a rank meet in the same case of order_values, so they need a helper that
  // accepts either kind on either side, as order_vectors and order_numbers do.
  switch (v.kind()) {
    case RuntimeKind::Map: return 0;
    case RuntimeKind::Node: return 1;
    case RuntimeKind::Rel: return 2;
    case RuntimeKind::List: return 3;
    case RuntimeKind::Path: return 4;
    case RuntimeKind::Bytes: return 5;
    case RuntimeKind::Vector:
    case RuntimeKind::Vector8: return 6;
    case RuntimeKind::DateTime: return 7;
    case RuntimeKind::Date: return 8;
    case RuntimeKind::String: return 9;
    case RuntimeKind::Bool: return 10;
    case RuntimeKind::Integer:
    case RuntimeKind::Float: return 11;
    case RuntimeKind::Null: return 12;
  }
  return 12;
}

// An integer against a finite or infinite float by exact value, so that the order stays
// transitive where converting the integer would round.
int compare_integer_float(std::int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is exact as a double. These two checks settle the infinities and leave `d` in [-2^63,
  // 2^63), where the truncated value fits the cast below.
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  const double whole = std::trunc(d);
  const auto t = static_cast<std::int64_t>(whole);
  if (i != t) return sign(i, t);
  // The whole parts are equal, so the fraction decides. 2 against 2.5 compares 0.0 with 0.5 and
  // gives -1; -2 against -2.5 compares 0.0 with -0.5 and gives 1.
  return sign(0.0, d - whole);
}

int order_numbers(const RuntimeValue& a, const RuntimeValue& b) {
  const double* fa = a.get_if<double>();
  const double* fb = b.get_if<double>();
  const bool nan_a = fa && std::isnan(*fa);
  const bool nan_b = fb && std::isnan(*fb);
  // Compares the flags themselves: one NaN comes after the other number, and two NaNs tie.
  if (nan_a || nan_b) return sign(nan_a, nan_b);
  if (!fa && !fb) return sign(*a.get_if<std::int64_t>(), *b.get_if<std::int64_t>());
  if (fa && fb) return sign(*fa, *fb);
  if (fb) return compare_integer_float(*a.get_if<std::int64_t>(), *fb);
  // The integer is on the right here, so the operands are swapped and the sign is turned back.
  return -compare_integer_float(*b.get_if<std::int64_t>(), *fa);
}

int order_lists(const core::RuntimeList& a, const core::RuntimeList& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = order_values(a[i], b[i]); c != 0) return c;
  }
  // Reached when the common part ties, so [1] comes before [1, 0].
  return sign(a.size(), b.size());
}

int order_maps(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  // The key lists first, as lists of strings (a prefix first), then the values in key order.
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (const int c = std::string_view(i->first).compare(j->first); c != 0) return c < 0 ? -1 : 1;
  }
  // One key list is a prefix of the other here, and the shorter comes first whatever the values:
  // {a: 2} is before {a: 1, b: 0}. Past this line both maps have the same keys, so the value loop
  // can step them together.
  if (a.size() != b.size()) return sign(a.size(), b.size());
  for (i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (const int c = order_values(i->second, j->second); c != 0) return c;
  }
  return 0;
}

int order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives the element as a float for both vector kinds, so a Vector and a Vector8 can be ordered
// against each other. A code of 4 with scale 0.5 reads as 2.0. `v` must be one of the two kinds,
// since the second pointer is not checked.
float vector_element(const RuntimeValue& v, std::size_t i) {
  if (const auto* f = v.get_if<core::FloatVector>()) return (*f)[i];
  const auto& q = *v.get_if<core::Int8Vector>();
  return static_cast<float>(q.codes_[i]) * q.scale_;
}

std::size_t vector_size(const RuntimeValue& v) {
  if (const auto* f = v.get_if<core::FloatVector>()) return f->size();
  return v.get_if<core::Int8Vector>()->codes_.size();
}

int order_vectors(const RuntimeValue& a, const RuntimeValue& b) {
  const std::size_t n = std::min(vector_size(a), vector_size(b));
  for (std::size_t i = 0; i < n; ++i) {
    const float x = vector_element(a, i);
    const float y = vector_element(b, i);
    const bool nan_x = std::isnan(x);
    const bool nan_y = std::isnan(y);
    if (nan_x || nan_y) {
      // A lone NaN sorts above the other element; when both are NaN the pair ties and the next
      // element decides.
      if (nan_x != nan_y) return sign(nan_x, nan_y);
      continue;
    }
    if (const int c = sign(x, y); c != 0) return c;
  }
  return sign(vector_size(a), vector_size(b));
}

}  // namespace

Comparison compare_values(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.is_null() || b.is_null()) return Comparison::kNull;
  const auto* la = a.get_if<core::RuntimeList>();
  const auto* lb = b.get_if<core::RuntimeList>();
  if (la != nullptr && lb != nullptr) {
    const std::size_t n = std::min(la->size(), lb->size());
    for (std::size_t i = 0; i < n; ++i) {
      // The first pair that is not equal ends the walk, null included. This differs from
      // cypher_equals, which looks past a null pair for an unequal one: [null, 1] against [null,
      // 2] is null here and false there.
      if (const Comparison c = compare_values((*la)[i], (*lb)[i]); c != Comparison::kEqual) return c;
    }
    const int c = sign(la->size(), lb->size());
    return c < 0 ? Comparison::kLess : (c > 0 ? Comparison::kGreater : Comparison::kEqual);
  }
  // Tested before the general comparison so that NaN against a number is reported as unordered and
  // not as null. NaN against a non-number goes on to the call below.
  if ((is_nan(a) && is_number(b)) || (is_nan(b) && is_number(a))) return Comparison::kUnordered;
  const std::partial_ordering c = core::compare_runtime_values(a, b);
  if (c == std::partial_ordering::less) return Comparison::kLess;
  if (c == std::partial_ordering::greater) return Comparison::kGreater;
  if (c == std::partial_ordering::equivalent) return Comparison::kEqual;
  // What remains is the unordered result of the core comparison, reported as null.
  return Comparison::kNull;
}

int order_values(const RuntimeValue& a, const RuntimeValue& b) {
  const int ra = kind_rank(a);
  const int rb = kind_rank(b);
  // Past this line both values have the same kind or two kinds that share a rank. The unchecked
  // dereferences below rely on that.
  if (ra != rb) return sign(ra, rb);
  switch (a.kind()) {
    case RuntimeKind::Null: return 0;
    case RuntimeKind::Integer:
    case RuntimeKind::Float: return order_numbers(a, b);
    case RuntimeKind::Bool: return sign(*a.get_if<bool>(), *b.get_if<bool>());
    case RuntimeKind::String: return order_bytes(*a.get_if<std::string>(), *b.get_if<std::string>());
    case RuntimeKind::Date: return sign(a.get_if<core::DateValue>()->days_, b.get_if<core::DateValue>()->days_);
    case RuntimeKind::DateTime:
      return sign(a.get_if<core::DateTimeValue>()->micros_, b.get_if<core::DateTimeValue>()->micros_);
    case RuntimeKind::Bytes: {
      const auto& x = *a.get_if<core::ByteString>();
      const auto& y = *b.get_if<core::ByteString>();
      // Views the bytes as chars so that strings and byte strings share one unsigned bytewise
      // comparison; nothing is copied.
      return order_bytes(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()),
                         std::string_view(reinterpret_cast<const char*>(y.data()), y.size()));
    }
    case RuntimeKind::Vector:
    case RuntimeKind::Vector8: return order_vectors(a, b);
    case RuntimeKind::List: return order_lists(*a.get_if<core::RuntimeList>(), *b.get_if<core::RuntimeList>());
    case RuntimeKind::Path:
      return order_lists(a.get_if<core::PathValue>()->elements_, b.get_if<core::PathValue>()->elements_);
    case RuntimeKind::Map: return order_maps(*a.get_if<core::RuntimeMap>(), *b.get_if<core::RuntimeMap>());
    case RuntimeKind::Node: {
      const std::strong_ordering c = a.node_if()->id_ <=> b.node_if()->id_;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case RuntimeKind::Rel: {
      const core::RelValue& x = *a.rel_if();
      const core::RelValue& y = *b.rel_if();
      // The type decides before the endpoints, and the source before the destination, the same
      // three fields cypher_equals compares. Relationships that tie here are therefore equal
      // there.
      if (const int c = order_bytes(x.edge_type_, y.edge_type_); c != 0) return c;
      if (x.src_ != y.src_) return x.src_ < y.src_ ? -1 : 1;
      if (x.dst_ != y.dst_) return x.dst_ < y.dst_ ? -1 : 1;
      return 0;
    }
  }
  return 0;
}

}  // namespace korvel::exec
