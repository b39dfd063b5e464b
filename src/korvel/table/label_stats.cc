/*
 * Condenses the live rows of a node table into statistics per label and property. add_record
 * counts the row once for each listed label and feeds each value that has a scalar form to the
 * accumulator of its (label, property) pair. finish then adds empty accumulators for declared
 * properties and turns row counts and accumulators into the output list. It moves the minima and
 * maxima out, so it comes last and the builder is spent after it.
 */
#include "korvel/table/label_stats.h"

#include <bit>
#include <cmath>
#include <type_traits>
#include <variant>

#include "korvel/table/node_stat_order.h"

namespace korvel::table {

std::optional<core::StatScalar> stat_scalar_of(const core::PropertyValue& value) {
  using core::StatScalar;
  return std::visit(
      [](const auto& v) -> std::optional<StatScalar> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return StatScalar::boolean(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) return StatScalar::int64(v);
        else if constexpr (std::is_same_v<T, double>) return StatScalar::float64(v);
        else if constexpr (std::is_same_v<T, std::string>) return StatScalar::utf8(v);
        else if constexpr (std::is_same_v<T, core::ByteString>) return StatScalar::binary(v);
        else if constexpr (std::is_same_v<T, core::DateValue>) return StatScalar::date32(v.days_);
        else if constexpr (std::is_same_v<T, core::DateTimeValue>) return StatScalar::timestamp_micros_utc(v.micros_);
        else return std::nullopt;
      },
      value.value());
}

void LabelPropertyAccumulator::add(const core::StatScalar& value) {
  ++non_null_count;
  sketch.add_hash(hll_value_hash(value));
  // A value of another variant always takes the minimum's place and never the maximum's; a NaN
  // compares false both ways, so it takes the minimum and never leaves the maximum.
  if (!min || !compare_stat_scalars(*min, value)) min = value;
  if (!max || compare_stat_scalars(*max, value)) max = value;
}

void PerLabelStatsBuilder::add_record(const core::NodeWriteRecord& record) {
  for (std::uint32_t label : record.labels_) {
    ++label_row_counts_[label];
    for (const auto& [name, value] : record.properties_) {
      std::optional<core::StatScalar> scalar = stat_scalar_of(value);
      // A value without a scalar form is not counted as non-null, so finish reports its row under
      // null_count_.
      if (!scalar) continue;
      accumulators_[{label, name}].add(*scalar);
    }
  }
}

std::vector<core::PerLabelPropertyStat> PerLabelStatsBuilder::finish(const core::LabelMap& label_defs,
                                                                     std::span<const std::string> label_dict) && {
  for (const auto& [label, rows] : label_row_counts_) {
    if (label >= label_dict.size() || label_defs.empty()) continue;
    auto def = label_defs.find(label_dict[label]);
    if (def == label_defs.end()) continue;
    // try_emplace leaves a filled accumulator alone; a new one has no minimum, maximum or sketch,
    // and its null count becomes the label's full row count.
    for (const auto& property : def->second.properties_) accumulators_.try_emplace({label, property.name_});
  }

  std::vector<core::PerLabelPropertyStat> out;
  out.reserve(accumulators_.size());
  for (auto& [key, acc] : accumulators_) {
    // The lookup finds an existing count: accumulators are made only for labels that add_record
    // has counted.
    const std::uint64_t rows = label_row_counts_[key.first];
    core::PerLabelPropertyStat stat;
    stat.label_id_ = key.first;
    stat.property_ = key.second;
    // With 5 rows and 3 values the null count is 2; the comparison keeps the unsigned subtraction
    // from wrapping.
    stat.null_count_ = rows >= acc.non_null_count ? rows - acc.non_null_count : 0;
    stat.min_ = std::move(acc.min);
    stat.max_ = std::move(acc.max);
    if (!acc.sketch.is_empty()) stat.ndv_estimate_ = acc.sketch.encode();
    out.push_back(std::move(stat));
  }
  return out;
}

}  // namespace korvel::table
