// The statistics catalogue of a manifest, built on the first query that reads it and shared by the
// queries after. A manifest a session has installed never changes (a commit, a flush or a schema
// change installs a new one), and the catalogue is made from the manifest alone, so an entry is
// right for as long as its manifest lives.
#pragma once

#include <memory>

#include "korvel/core/manifest.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

// The catalogue build_statistics_catalogue makes of `*manifest`, from the process-wide cache when
// an earlier call built it for the same manifest object. Never null.
std::shared_ptr<const StatisticsCatalogue> statistics_for(const std::shared_ptr<const core::Manifest>& manifest);

}  // namespace korvel::plan
