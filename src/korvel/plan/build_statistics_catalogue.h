// The statistics catalogue of one query, from the manifest of the snapshot it reads.
#pragma once

#include "korvel/core/schema.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

// For now the catalogue holds what the declared schema says: which label properties carry an
// equality index or a single-property uniqueness constraint. Counts and value figures are not
// collected yet, so the rewrites that would need them stand back.
StatisticsCatalogue build_statistics_catalogue(const core::Schema& schema);

}  // namespace korvel::plan
