// The statistics the optimizer reads, built once per query from the snapshot's manifest.
//
// Only what the rewrites in this directory read is declared so far: which label properties carry
// a unique or an equality index. Building it from a manifest, the counts, value ranges and degree
// figures of the cost model are filled in with the cost-based passes; an empty catalogue means
// "nothing known", which makes every statistics-driven rewrite stand back.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvel::plan {

struct PropertyStatistics {
  bool unique_ = false;
  bool indexed_ = false;
};

struct LabelStatistics {
  std::map<std::string, PropertyStatistics> properties_;
};

struct StatisticsCatalogue {
  std::map<std::string, LabelStatistics> labels_;
};

inline const LabelStatistics* lookup_label_statistics(const StatisticsCatalogue& catalogue,
                                                      const std::string& label) {
  auto it = catalogue.labels_.find(label);
  return it == catalogue.labels_.end() ? nullptr : &it->second;
}

inline const PropertyStatistics* lookup_property_statistics(const LabelStatistics& label,
                                                            const std::string& property) {
  auto it = label.properties_.find(property);
  return it == label.properties_.end() ? nullptr : &it->second;
}

}  // namespace korvel::plan
