// The statistics the optimizer reads, built once per query from the manifest of the snapshot the
// query reads (see build_statistics_catalogue.h). Only flushed tables contribute: rows still in the
// memtable show in no figure. A missing entry means "nothing known"; every reader applies its own
// default then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/index_descriptors.h"
#include "korvel/core/table_stats.h"

namespace korvel::plan {

struct PropertyStatistics {
  std::optional<std::uint64_t> ndv_{};  // estimated distinct values; absent when unknown
  std::optional<core::StatScalar> min_{};
  std::optional<core::StatScalar> max_{};
  std::uint64_t null_count_ = 0;
  std::uint64_t non_null_count_ = 0;  // the label's node count minus null_count_, floor 0
  bool unique_ = false;               // from the schema's declaration for this label
  bool indexed_ = false;
};

struct LabelStatistics {
  std::string name_;
  std::uint64_t node_count_ = 0;
  std::map<std::string, PropertyStatistics> properties_;
};

struct EdgeTypeStatistics {
  std::string name_;
  std::optional<std::string> src_label_;  // absent for a type the schema does not declare
  std::optional<std::string> dst_label_;
  std::uint64_t edge_count_ = 0;  // live edges of the forward tables
  double avg_out_degree_ = 0.0;
  std::uint64_t max_out_degree_ = 0;
  double avg_in_degree_ = 0.0;
  std::uint64_t max_in_degree_ = 0;
};

// The label named "" gathers the column statistics of node tables that hold every label (all
// tables a flush writes): its properties describe all nodes whatever their labels.
struct StatisticsCatalogue {
  std::vector<core::VectorIndexDescriptor> vector_indexes_;
  std::map<std::string, LabelStatistics> labels_;
  std::map<std::string, EdgeTypeStatistics> edge_types_;
  std::uint64_t total_nodes_ = 0;
  std::uint64_t total_edges_ = 0;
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

inline const EdgeTypeStatistics* lookup_edge_type_statistics(const StatisticsCatalogue& catalogue,
                                                             const std::string& edge_type) {
  auto it = catalogue.edge_types_.find(edge_type);
  return it == catalogue.edge_types_.end() ? nullptr : &it->second;
}

}  // namespace korvel::plan
