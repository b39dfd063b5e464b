/*
 * Folds the figures each table carries in a manifest into one catalogue of counts, value ranges,
 * degrees and distinct-value estimates per label and edge type. The schema seeds the entries
 * first, so declared labels and types appear even without tables. Each table then adds to the
 * catalogue and to two kinds of working state, the merged sketches and the degree sums, which live
 * only during the build. Averages, non-null counts and distinct estimates come last, because they
 * need the totals of all tables.
 */
#include "korvel/plan/build_statistics_catalogue.h"

#include <limits>

#include "korvel/table/node_stat_order.h"

namespace korvel::plan {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Tests against kMaxCount - b because a + b could already have wrapped. With a two below the
// maximum and b = 5, the result is the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }
// Unsigned subtraction would wrap: 3 minus 5 gives 0 here, not a huge count.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Creates the entry on first mention, so a table can bring in a label that the schema does not
// declare.
LabelStatistics& ensure_label(StatisticsCatalogue& c, const std::string& name) {
  auto [it, inserted] = c.labels_.try_emplace(name);
  if (inserted) it->second.name_ = name;
  return it->second;
}

EdgeTypeStatistics& ensure_edge_type(StatisticsCatalogue& c, const std::string& name) {
  auto [it, inserted] = c.edge_types_.try_emplace(name);
  if (inserted) it->second.name_ = name;
  return it->second;
}

// Node-table columns are named "prop_" + the property name.
std::string column_property(const std::string& column) {
  // Only one leading prefix is removed: "prop_age" becomes "age", "prop_prop_x" becomes "prop_x",
  // and "age" stays as it is.
  constexpr std::string_view kPrefix = "prop_";
  if (column.size() >= kPrefix.size() && column.compare(0, kPrefix.size(), kPrefix) == 0) {
    return column.substr(kPrefix.size());
  }
  return column;
}

// Folds one table's figures for (label, property) into the catalogue and the merged sketches.
void add_property_figures(StatisticsCatalogue& c, MergedSketches& merged, const std::string& label,
                          const std::string& property, std::uint64_t null_count,
                          const std::optional<core::StatScalar>& min, const std::optional<core::StatScalar>& max,
                          const std::optional<std::vector<std::uint8_t>>& sketch) {
  // A property the schema does not declare is created here and keeps the default unique and
  // indexed flags.
  PropertyStatistics& p = ensure_label(c, label).properties_[property];
  p.null_count_ = add_saturating(p.null_count_, null_count);
  p.min_ = keep_min_scalar(std::move(p.min_), min);
  p.max_ = keep_max_scalar(std::move(p.max_), max);
  // Called even when the table has no sketch, since a missing one must turn the merged estimate
  // into unknown.
  merge_ndv_sketch(merged, label, property, sketch);
}

// Sums and key counts stay apart until the end so that the average is weighted by keys. Tables
// with 10 edges over 2 keys and 10 over 8 keys give 20 / 10 = 2, not the mean of 5 and 1.25.
struct DegreeSums {
  std::map<std::string, std::uint64_t> sum_;
  std::map<std::string, std::uint64_t> keys_;
};

struct EdgeFigures {
  std::uint64_t key_count = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t max_degree = 0;
  std::uint64_t sum_degree = 0;
};

// A descriptor without edge statistics yields zeros, so its rows all count as live and it adds
// nothing to the degree figures.
EdgeFigures edge_figures(const core::SstDescriptor& d) {
  const auto* e = std::get_if<core::EdgeTableStats>(&d.kind_specific_);
  if (e == nullptr) return {};
  return {e->key_count_, e->tombstone_count_, e->degree_histogram_.max_degree_, e->degree_histogram_.sum_degree_};
}

// Rows are credited by the label index when it has counts, otherwise all to the label named by
// `scope_`. With 100 rows and 10 tombstones the total grows by 90, while indexed label counts are
// added undiminished, so they can exceed the total.
void add_node_table(StatisticsCatalogue& c, MergedSketches& merged, const core::SstDescriptor& d,
                    const core::Interner& label_dict) {
  std::uint64_t live = d.row_count_;
  if (const auto* n = std::get_if<core::NodeTableStats>(&d.kind_specific_)) live = sub_floor(live, n->tombstone_count_);
  c.total_nodes_ = add_saturating(c.total_nodes_, live);
  if (d.label_index_ && !d.label_index_->per_label_counts_.empty()) {
    // Counted as stored: the tombstones of the table are not split by label.
    for (const core::LabelCount& lc : d.label_index_->per_label_counts_) {
      // An id the dictionary cannot name is skipped, though its rows are already in the total.
      const auto name = label_dict.name(lc.label_id_);
      if (!name) continue;
      LabelStatistics& label = ensure_label(c, std::string(*name));
      label.node_count_ = add_saturating(label.node_count_, lc.count_);
    }
  } else {
    LabelStatistics& label = ensure_label(c, d.scope_);
    label.node_count_ = add_saturating(label.node_count_, live);
  }
  for (const core::PerLabelPropertyStat& s : d.per_label_property_stats_) {
    const auto name = label_dict.name(s.label_id_);
    if (!name) continue;
    add_property_figures(c, merged, std::string(*name), s.property_, s.null_count_, s.min_, s.max_, s.ndv_estimate_);
  }
  for (const core::PropertyColumnStats& s : d.property_stats_) {
    add_property_figures(c, merged, d.scope_, column_property(s.name_), s.null_count_, s.min_, s.max_,
                         s.ndv_estimate_);
  }
}

// Only forward tables add to the edge counts; inverse tables supply in-degree figures alone, so an
// edge held in both directions is not counted twice.
void add_edge_table(StatisticsCatalogue& c, const core::SstDescriptor& d, const core::Schema& schema,
                    DegreeSums& forward, DegreeSums& inverse) {
  const EdgeFigures f = edge_figures(d);
  EdgeTypeStatistics& type = ensure_edge_type(c, d.scope_);
  if (d.kind_ == core::SstKind::EdgesFwd) {
    const std::uint64_t live = sub_floor(d.row_count_, f.tombstones);
    type.edge_count_ = add_saturating(type.edge_count_, live);
    if (auto it = schema.edge_types_.find(d.scope_); it != schema.edge_types_.end()) {
      type.src_label_ = it->second.src_label_;
      type.dst_label_ = it->second.dst_label_;
    }
    // The largest degree seen in a single table: 3 in one and 4 in another gives 4, not 7.
    type.max_out_degree_ = std::max(type.max_out_degree_, f.max_degree);
    forward.sum_[d.scope_] += f.sum_degree;
    forward.keys_[d.scope_] += f.key_count;
    c.total_edges_ = add_saturating(c.total_edges_, live);
  } else {
    type.max_in_degree_ = std::max(type.max_in_degree_, f.max_degree);
    inverse.sum_[d.scope_] += f.sum_degree;
    inverse.keys_[d.scope_] += f.key_count;
  }
}

// The member pointer lets one loop fill either the out or the in average. A type with no keys is
// skipped, which avoids dividing by zero and leaves its average at the default.
void set_averages(StatisticsCatalogue& c, const DegreeSums& sums, double EdgeTypeStatistics::* average) {
  for (const auto& [name, sum] : sums.sum_) {
    auto keys = sums.keys_.find(name);
    if (keys == sums.keys_.end() || keys->second == 0) continue;
    ensure_edge_type(c, name).*average = static_cast<double>(sum) / static_cast<double>(keys->second);
  }
}

}  // namespace

// An absent bound counts as no information: 3 against nothing stays 3, and the result is absent
// only when both sides are.
std::optional<core::StatScalar> keep_min_scalar(std::optional<core::StatScalar> current,
                                                std::optional<core::StatScalar> candidate) {
  if (!current) return candidate;
  if (!candidate) return current;
  return table::compare_stat_scalars(*current, *candidate) ? std::move(current) : std::move(candidate);
}

std::optional<core::StatScalar> keep_max_scalar(std::optional<core::StatScalar> current,
                                                std::optional<core::StatScalar> candidate) {
  if (!current) return candidate;
  if (!candidate) return current;
  // The same comparison, in the same argument order, as in keep_min_scalar; only the side that is
  // kept is swapped.
  return table::compare_stat_scalars(*current, *candidate) ? std::move(candidate) : std::move(current);
}

// A slot has three states: no entry yet, a sketch, or an empty entry meaning unknown. One table
// whose sketch is missing or cannot be decoded makes the pair unknown for good, so sketch,
// missing, sketch ends as unknown and not as an estimate from part of the data.
void merge_ndv_sketch(MergedSketches& merged, const std::string& label, const std::string& property,
                      const std::optional<std::vector<std::uint8_t>>& bytes) {
  auto [it, inserted] = merged.try_emplace({label, property});
  std::optional<table::HllSketch>& slot = it->second;
  if (!inserted && !slot) return;  // unknown stays unknown
  std::optional<table::HllSketch> incoming;
  if (bytes) {
    if (auto decoded = table::HllSketch::decode(*bytes)) incoming = std::move(*decoded);
  }
  // The first table's result is taken as it is, even when empty; for a later table, this branch is
  // reached only with an empty sketch, which clears the slot.
  if (inserted || !incoming) {
    slot = std::move(incoming);
    return;
  }
  // Sketches that cannot be merged also leave the pair unknown.
  if (!table::HllSketch::merge(*slot, *incoming)) slot.reset();
}

StatisticsCatalogue build_statistics_catalogue(const core::Manifest& manifest) {
  StatisticsCatalogue c;
  const core::Schema& schema = manifest.schema_;
  for (const auto& [name, def] : schema.labels_) {
    LabelStatistics& label = ensure_label(c, name);
    for (const core::PropertyDefRepr& p : def.properties_) {
      // If a label lists a property twice, the flags of the first definition stand.
      auto [it, inserted] = label.properties_.try_emplace(p.name_);
      if (inserted) {
        it->second.unique_ = p.unique_;
        it->second.indexed_ = p.indexed_;
      }
    }
  }
  for (const auto& [name, def] : schema.edge_types_) {
    EdgeTypeStatistics& type = ensure_edge_type(c, name);
    type.src_label_ = def.src_label_;
    type.dst_label_ = def.dst_label_;
  }

  MergedSketches merged;
  DegreeSums forward;
  DegreeSums inverse;
  for (const core::SstDescriptor& d : manifest.ssts_) {
    switch (d.kind_) {
      case core::SstKind::Nodes:
        add_node_table(c, merged, d, manifest.label_dict_);
        break;
      case core::SstKind::EdgesFwd:
      case core::SstKind::EdgesInv:
        add_edge_table(c, d, schema, forward, inverse);
        break;
      case core::SstKind::VectorGraph:
      case core::SstKind::TextIndex:
        break;
    }
  }
  // Must follow the table loop, since a later table can still add to the sum and keys of the same
  // type.
  set_averages(c, forward, &EdgeTypeStatistics::avg_out_degree_);
  set_averages(c, inverse, &EdgeTypeStatistics::avg_in_degree_);

  for (auto& [name, label] : c.labels_) {
    // Needs the final node count of the label: 100 nodes with 30 nulls leave 70. The floor matters
    // because the two figures are gathered separately and nulls may outnumber nodes.
    for (auto& [property, p] : label.properties_) p.non_null_count_ = sub_floor(label.node_count_, p.null_count_);
  }
  for (const auto& [key, sketch] : merged) {
    // An unknown sketch leaves `ndv_` untouched, so no estimate is given for that property.
    if (!sketch) continue;
    auto label = c.labels_.find(key.first);
    if (label == c.labels_.end()) continue;
    auto p = label->second.properties_.find(key.second);
    if (p == label->second.properties_.end()) continue;
    p->second.ndv_ = table::HllSketch::estimate(*sketch);
  }
  c.vector_indexes_ = manifest.vector_indexes_;
  return c;
}

}  // namespace korvel::plan
