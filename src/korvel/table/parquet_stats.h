// Column-chunk statistics of a node table's Parquet footer, read as statistics scalars of the
// property's declared type.
#pragma once

#include <optional>

#include "korvel/core/schema.h"
#include "korvel/core/table_stats.h"

namespace parquet {
class Statistics;
}

namespace korvel::table {

enum class StatBound { Min, Max };

// Absent for a bound the statistics lack, for text that is not valid UTF-8, and for every pair of
// statistics kind and declared type that has no scalar (vectors, mismatched physical types).
std::optional<core::StatScalar> stat_scalar_from_parquet(const parquet::Statistics& statistics,
                                                         const core::DataType& data_type, StatBound bound);

}  // namespace korvel::table
