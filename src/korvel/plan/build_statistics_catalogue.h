// The statistics catalogue of one query, from the manifest of the snapshot it reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/manifest.h"
#include "korvel/plan/statistics_catalogue.h"
#include "korvel/table/hll.h"

namespace korvel::plan {

// Reads the manifest only (schema, table descriptors and their statistics, label dictionary,
// vector indexes): no table is opened and the memtable is not consulted, so the figures describe
// the store as of its last flush. Never fails; what cannot be read is left unknown.
StatisticsCatalogue build_statistics_catalogue(const core::Manifest& manifest);

// The extreme to keep of two optional scalars. On a tie, a kind mismatch or NaN the minimum takes
// the candidate and the maximum keeps the current value.
std::optional<core::StatScalar> keep_min_scalar(std::optional<core::StatScalar> current,
                                                std::optional<core::StatScalar> candidate);
std::optional<core::StatScalar> keep_max_scalar(std::optional<core::StatScalar> current,
                                                std::optional<core::StatScalar> candidate);

// Per (label, property): the union of the distinct-value sketches seen so far, or none once one
// table had no sketch, an undecodable one or one of another precision.
using MergedSketches = std::map<std::pair<std::string, std::string>, std::optional<table::HllSketch>>;

void merge_ndv_sketch(MergedSketches& merged, const std::string& label, const std::string& property,
                      const std::optional<std::vector<std::uint8_t>>& bytes);

}  // namespace korvel::plan
