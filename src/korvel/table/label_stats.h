// Per-label property statistics of a flushed node table: for every (label, property) pair its
// live rows hold, or that the schema declares for a label they carry, the rows lacking a value,
// the smallest and largest value and a distinct-value sketch. Fed one decoded record at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/schema.h"
#include "korvel/core/table_stats.h"
#include "korvel/core/write_records.h"
#include "korvel/table/hll.h"

namespace korvel::table {

// The statistics scalar of a stored value; none for Null, vectors, lists and maps.
std::optional<core::StatScalar> stat_scalar_of(const core::PropertyValue& value);

struct LabelPropertyAccumulator {
  HllSketch sketch;
  std::optional<core::StatScalar> min;
  std::optional<core::StatScalar> max;
  std::uint64_t non_null_count = 0;

  void add(const core::StatScalar& value);
};

class PerLabelStatsBuilder {
 public:
  // One live row. A label listed twice counts twice, for the row and for its values.
  void add_record(const core::NodeWriteRecord& record);

  // Adds the declared properties of every label met (by its name in `label_dict`) that no row
  // filled, then emits the list ordered by label id, then property name bytes.
  std::vector<core::PerLabelPropertyStat> finish(const core::LabelMap& label_defs,
                                                 std::span<const std::string> label_dict) &&;

 private:
  std::map<std::uint32_t, std::uint64_t> label_row_counts_;
  std::map<std::pair<std::uint32_t, std::string>, LabelPropertyAccumulator> accumulators_;
};

}  // namespace korvel::table
