// Orderings of statistics scalars: the strict "smaller than" the writer uses to merge row-group
// extremes, and the four-way order that decides whether a row group can match a predicate.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "korvel/core/table_stats.h"

namespace korvel::table {

enum class StatOrder { Less, Equal, Greater, Incomparable };

// True only for the same variant with `a` smaller (IEEE "<" for floats, so false with a NaN).
bool compare_stat_scalars(const core::StatScalar& a, const core::StatScalar& b);

// Different variants are Incomparable (Utf8 and LargeUtf8 too); unordered floats are Equal.
StatOrder order_stat_scalars(const core::StatScalar& a, const core::StatScalar& b);

// Smallest and largest of a non-empty list; absent when two values are incomparable.
std::optional<std::pair<core::StatScalar, core::StatScalar>> stat_scalar_bounds(
    std::span<const core::StatScalar> values);

}  // namespace korvel::table
