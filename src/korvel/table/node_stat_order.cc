/*
 * Compares statistics scalars and finds the extremes of a list of them. Both public helpers rest
 * on order_stat_scalars, which first requires equal kinds and then compares the held values as
 * bytes or with "<". The writer folds row-group minima and maxima into table-wide ones through
 * compare_stat_scalars.
 */
#include "korvel/table/node_stat_order.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

namespace korvel::table {
namespace {

using core::StatScalar;

// Lexicographic over unsigned bytes; a proper prefix sorts first.
StatOrder order_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes. For
  // "ab" and "abc" the two shared bytes tie, so the lengths decide: Less.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? StatOrder::Less : StatOrder::Greater;
  if (a.size() == b.size()) return StatOrder::Equal;
  return a.size() < b.size() ? StatOrder::Less : StatOrder::Greater;
}

template <class T>
StatOrder order_plain(T a, T b) {
  if (a < b) return StatOrder::Less;
  if (b < a) return StatOrder::Greater;
  return StatOrder::Equal;  // equal, or unordered floats
}

std::string_view bytes_view(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

StatOrder order_stat_scalars(const StatScalar& a, const StatScalar& b) {
  if (a.kind() != b.kind()) return StatOrder::Incomparable;
  return std::visit(
      [&](const auto& x) -> StatOrder {
        using T = std::decay_t<decltype(x)>;
        // Relies on the kind check above, since std::get throws when b holds another alternative.
        const T& y = std::get<T>(b.value());
        if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8>)
          return order_bytes(x.value_, y.value_);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
          return order_bytes(bytes_view(x), bytes_view(y));
        else if constexpr (std::is_same_v<T, StatScalar::Date32>)
          return order_plain(x.days_, y.days_);
        else if constexpr (std::is_same_v<T, StatScalar::TimestampMicrosUtc>)
          return order_plain(x.micros_, y.micros_);
        else
          return order_plain(x, y);
      },
      a.value());
}

// Incomparable also gives false, so a false result does not prove that b is smaller or equal.
bool compare_stat_scalars(const StatScalar& a, const StatScalar& b) {
  // Unordered floats come out Equal above, which is "not smaller" here as IEEE "<" demands.
  return order_stat_scalars(a, b) == StatOrder::Less;
}

// One pass that tests each value against both extremes: 3, 1, 5 starts with both at 3, lowers the
// first to 1 and raises the second to 5. Ties keep the earlier value, and a single value is
// returned as both bounds.
std::optional<std::pair<StatScalar, StatScalar>> stat_scalar_bounds(std::span<const StatScalar> values) {
  // front() and subspan(1) below need at least one value.
  if (values.empty()) return std::nullopt;
  StatScalar lo = values.front();
  StatScalar hi = values.front();
  for (const StatScalar& v : values.subspan(1)) {
    const StatOrder to_lo = order_stat_scalars(v, lo);
    if (to_lo == StatOrder::Incomparable) return std::nullopt;
    if (to_lo == StatOrder::Less) lo = v;
    const StatOrder to_hi = order_stat_scalars(v, hi);
    if (to_hi == StatOrder::Incomparable) return std::nullopt;
    if (to_hi == StatOrder::Greater) hi = v;
  }
  return std::pair{std::move(lo), std::move(hi)};
}

}  // namespace korvel::table
