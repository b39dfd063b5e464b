#include "korvel/plan/build_statistics_catalogue.h"

namespace korvel::plan {

StatisticsCatalogue build_statistics_catalogue(const core::Schema& schema) {
  StatisticsCatalogue catalogue;
  for (const auto& [name, label] : schema.labels_) {
    LabelStatistics stats;
    for (const auto& p : label.properties_) {
      // Only properties a lookup could use: a plain declaration tells the passes nothing.
      if (p.unique_ || p.indexed_) stats.properties_[p.name_] = PropertyStatistics{p.unique_, p.indexed_};
    }
    if (!stats.properties_.empty()) catalogue.labels_[name] = std::move(stats);
  }
  return catalogue;
}

}  // namespace korvel::plan
