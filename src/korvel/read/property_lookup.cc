// Lookups of nodes by the value of one property. Text values go through the index side-cars the
// flush writes beside each node table, plus a pass over the memtable for what no side-car has seen
// yet; every id found is then confirmed by a lookup by id, so a side-car older than the memtable or
// than a newer table never yields a stale node. When some table that may hold the label lacks the
// side-car, and for values that are not text, the label is scanned instead. The single-node form
// also remembers the value-to-node map of such a scan in the session's lookup cache.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/core/profile.h"
#include "korvel/core/runtime_value.h"
#include "korvel/core/write_records.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/index_sidecar.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

constexpr std::string_view kManySpan = "Snapshot::lookup_nodes_by_property";
constexpr std::string_view kManySidecarSpan = "Snapshot::lookup_nodes_by_property.sidecar";
constexpr std::string_view kOneSpan = "Snapshot::lookup_node_by_property";
constexpr std::string_view kOneSidecarSpan = "Snapshot::lookup_node_by_property.sidecar";

// Which side-car answers: equality indexes list every holder of a value, unique indexes one.
enum class SidecarKind { Equality, Unique };

const std::string* stored_text(const core::PropertyMap& properties, std::string_view property) {
  auto it = properties.find(property);
  return it == properties.end() ? nullptr : it->second.get_if<std::string>();
}

bool holds_text(const core::PropertyMap& properties, std::string_view property, std::string_view text) {
  const std::string* stored = stored_text(properties, property);
  return stored && *stored == text;
}

// Strict equality with the stored value: an integer never equals a float, NaN equals nothing, and a
// missing property never matches (not even a null value).
bool holds_value(const core::PropertyMap& properties, std::string_view property, const core::RuntimeValue& value) {
  auto it = properties.find(property);
  return it != properties.end() &&
         core::runtime_values_equal_strict(core::property_value_to_runtime(it->second), value);
}

// The side-car path of the first index entry for `property`, or null when the table has none.
const std::string* sidecar_path(const core::SstDescriptor& table, SidecarKind kind, std::string_view property) {
  auto find = [&](const auto& entries) -> const std::string* {
    for (const auto& e : entries)
      if (e.property_ == property) return &e.path_;
    return nullptr;
  };
  return kind == SidecarKind::Equality ? find(table.equality_property_indices_) : find(table.unique_property_indices_);
}

// The node tables, in manifest order, that may hold `label`, when each has a side-car of `kind` for
// `property`. None, so the caller scans, when the snapshot has no node table at all or one that
// may hold the label lacks the side-car.
std::optional<std::vector<std::uint64_t>> tables_with_sidecars(const Snapshot& snap, SidecarKind kind,
                                                               std::string_view label, std::string_view property) {
  const std::vector<std::uint64_t> all = snap.sst_index().all_node_ssts();
  if (all.empty()) return std::nullopt;
  std::vector<std::uint64_t> kept;
  for (std::uint64_t position : all) {
    if (!node_table_may_hold_label(snap.manifest(), position, label)) continue;
    if (!sidecar_path(snap.manifest().ssts_[position], kind, property)) return std::nullopt;
    kept.push_back(position);
  }
  return kept;
}

// Ids of memtable upserts carrying `label` whose property is the text. Each entry is taken as it
// stands; confirmation settles which version is current.
StorageResult<void> add_memtable_candidates(const Snapshot& snap, std::string_view label, std::string_view property,
                                            std::string_view text, std::set<core::NodeId>& candidates) {
  const std::optional<std::uint32_t> label_id = snap.manifest().label_dict_.lookup(label);
  std::optional<StorageError> failure;
  snap.for_each_memtable_node([&](const core::NodeId& id, const storage::MemEntry& entry) {
    const base::Bytes* payload = entry.op.payload();
    if (failure || !payload) return;
    auto record = core::NodeWriteRecord::from_json(payload->view());
    if (!record) {
      failure = StorageError(std::move(record).error());
      return;
    }
    if (!label_id) return;
    const auto& labels = record->labels_;
    if (std::find(labels.begin(), labels.end(), *label_id) == labels.end()) return;
    if (holds_text(record->properties_, property, text)) candidates.insert(id);
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// A table's side-car decoded: once per object while the derived cache keeps it (an object never
// changes), else on every call. A damaged side-car fails every call alike.
template <class Entries, class Decode>
StorageResult<std::shared_ptr<const Entries>> decoded_sidecar(const Snapshot& snap, const std::string& relative,
                                                              std::string_view what, Decode decode) {
  const std::string path = snap.object_path_text(relative);
  const auto& caches = snap.caches();
  std::string key;
  if (caches) {
    key = fmt::format("{}\x1f{}\x1f{}", what, snap.store().identity, path);
    if (auto hit = caches->derived().template get<Entries>(key)) return hit;
  }
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snap.fetch_object_bytes(path));
  auto entries = decode(bytes.span());
  if (!entries) return std::unexpected(StorageError::corrupted(path, fmt::format("{} bincode decode: {}", what, entries.error())));
  auto shared = std::make_shared<const Entries>(std::move(*entries));
  if (caches) {
    // The encoded bytes once more for the map's nodes, keys and id lists.
    const std::uint64_t weight = key.size() + 2 * bytes.size() + 96 * shared->size();
    caches->derived().insert(std::move(key), shared, weight);
  }
  return shared;
}

// Ids the table's side-car lists under the text.
StorageResult<void> add_sidecar_candidates(const Snapshot& snap, const core::SstDescriptor& table, SidecarKind kind,
                                           std::string_view property, std::string_view text,
                                           std::set<core::NodeId>& candidates) {
  const std::string* relative = sidecar_path(table, kind, property);
  if (kind == SidecarKind::Equality) {
    KORVEL_ASSIGN_OR_RETURN(auto entries, decoded_sidecar<table::EqualityIndexEntries>(
                                              snap, *relative, "equality-index", table::decode_equality_sidecar));
    if (auto it = entries->find(text); it != entries->end()) candidates.insert(it->second.begin(), it->second.end());
  } else {
    KORVEL_ASSIGN_OR_RETURN(auto entries, decoded_sidecar<table::UniqueIndexEntries>(
                                              snap, *relative, "unique-index", table::decode_unique_sidecar));
    if (auto it = entries->find(text); it != entries->end()) candidates.insert(it->second);
  }
  return {};
}

// The side-car road: candidates from the memtable and every kept table, ascending by id.
StorageResult<std::set<core::NodeId>> sidecar_candidates(const Snapshot& snap, SidecarKind kind,
                                                         std::span<const std::uint64_t> tables, std::string_view label,
                                                         std::string_view property, std::string_view text) {
  std::set<core::NodeId> candidates;
  KORVEL_TRY(add_memtable_candidates(snap, label, property, text, candidates));
  for (std::uint64_t position : tables)
    KORVEL_TRY(add_sidecar_candidates(snap, snap.manifest().ssts_[position], kind, property, text, candidates));
  return candidates;
}

StorageResult<std::vector<NodeView>> many_from_sidecars(const Snapshot& snap, std::span<const std::uint64_t> tables,
                                                        std::string_view label, std::string_view property,
                                                        std::string_view text) {
  core::ScopedProfileSpan span(kManySidecarSpan);
  KORVEL_ASSIGN_OR_RETURN(auto candidates,
                          sidecar_candidates(snap, SidecarKind::Equality, tables, label, property, text));
  std::vector<NodeView> out;
  out.reserve(candidates.size());
  for (const core::NodeId& id : candidates) {
    KORVEL_ASSIGN_OR_RETURN(NodeAnswer view, snap.lookup_node(label, id));
    if (view && holds_text(view->properties, property, text)) out.push_back(std::move(*view));
  }
  return out;
}

// Several confirmed nodes break the constraint; the newest write wins, then the smaller id.
bool better_view(const NodeView& challenger, const NodeView& best) {
  return challenger.lsn > best.lsn || (challenger.lsn == best.lsn && challenger.id < best.id);
}

StorageResult<NodeAnswer> one_from_sidecars(const Snapshot& snap, std::span<const std::uint64_t> tables,
                                            std::string_view label, std::string_view property,
                                            std::string_view text) {
  core::ScopedProfileSpan span(kOneSidecarSpan);
  KORVEL_ASSIGN_OR_RETURN(auto candidates,
                          sidecar_candidates(snap, SidecarKind::Unique, tables, label, property, text));
  NodeAnswer best;
  for (const core::NodeId& id : candidates) {
    KORVEL_ASSIGN_OR_RETURN(NodeAnswer view, snap.lookup_node(label, id));
    if (!view || !holds_text(view->properties, property, text)) continue;
    if (!best || better_view(*view, *best)) best = std::move(view);
  }
  return best;
}

StorageResult<std::vector<NodeView>> scan_keeping(const Snapshot& snap, std::string_view label, auto&& keep) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<NodeView> views, snap.scan_label(label));
  std::erase_if(views, [&](const NodeView& v) { return !keep(v); });
  return views;
}

NodeAnswer first_of(std::vector<NodeView> views) {
  if (views.empty()) return std::nullopt;
  return std::move(views.front());
}

// Booleans and numbers are pushed into the scan as one equality predicate, which compares an
// integer and a float by numeric value.
StorageResult<NodeAnswer> one_by_scalar_scan(const Snapshot& snap, std::string_view label, std::string_view property,
                                             core::StatScalar literal) {
  const PropertyPredicate predicate = compare_predicate(PredicateOp::Eq, std::string(property), std::move(literal));
  KORVEL_ASSIGN_OR_RETURN(std::vector<NodeView> views,
                          snap.scan_label(label, std::nullopt, std::span(&predicate, 1)));
  return first_of(std::move(views));
}

// Scans the label once and keeps its whole value-to-node map for later lookups of the pair; the
// answer is the last matching node of the scan.
StorageResult<NodeAnswer> one_by_text_scan(const Snapshot& snap, std::string_view label, std::string_view property,
                                           std::string_view text) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<NodeView> views, snap.scan_label(label));
  auto values = std::make_shared<PropertyLookupCache::ValueMap>();
  NodeAnswer answer;
  for (NodeView& view : views) {
    const std::string* stored = stored_text(view.properties, property);
    if (!stored) continue;
    (*values)[*stored] = view.id;
    if (*stored == text) answer = std::move(view);
  }
  if (const auto& cache = snap.property_lookups())
    cache->store(std::string(label), std::string(property), std::move(values));
  return answer;
}

// Scans the label once and keeps, for later lookups of the pair, which nodes hold each text; the
// answer is the nodes holding `text`, ascending by id.
StorageResult<std::vector<NodeView>> many_by_text_scan(const Snapshot& snap, std::string_view label,
                                                       std::string_view property, std::string_view text) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<NodeView> views, snap.scan_label(label));
  auto holders = std::make_shared<PropertyLookupCache::HoldersMap>();
  std::vector<NodeView> out;
  for (NodeView& view : views) {
    const std::string* stored = stored_text(view.properties, property);
    if (!stored) continue;
    (*holders)[*stored].push_back(view.id);
    if (*stored == text) out.push_back(std::move(view));
  }
  if (const auto& cache = snap.property_lookups())
    cache->store_holders(std::string(label), std::string(property), std::move(holders));
  return out;
}

}  // namespace

bool node_table_may_hold_label(const core::Manifest& manifest, std::uint64_t position, std::string_view label) {
  const core::SstDescriptor& table = manifest.ssts_[position];
  if (!table.scope_.empty()) return table.scope_ == label;
  if (!table.label_index_ || table.label_index_->per_label_counts_.empty()) return true;
  const std::optional<std::uint32_t> id = manifest.label_dict_.lookup(label);
  if (!id) return false;
  for (const core::LabelCount& c : table.label_index_->per_label_counts_)
    if (c.label_id_ == *id && c.count_ != 0) return true;
  return false;
}

StorageResult<std::vector<NodeView>> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                        std::string_view property,
                                                                        const core::RuntimeValue& value) const {
  const std::string* text = value.get_if<std::string>();
  if (!text)
    return scan_keeping(*this, label, [&](const NodeView& v) { return holds_value(v.properties, property, value); });

  core::ScopedProfileSpan span(kManySpan);
  if (property_lookups_) {
    if (auto holders = property_lookups_->find_holders(std::string(label), std::string(property))) {
      std::vector<NodeView> out;
      auto it = holders->find(*text);
      if (it == holders->end()) return out;
      for (const core::NodeId& id : it->second) {
        KORVEL_ASSIGN_OR_RETURN(NodeAnswer view, lookup_node(label, id));
        if (view && holds_text(view->properties, property, *text)) out.push_back(std::move(*view));
      }
      return out;
    }
  }
  if (auto tables = tables_with_sidecars(*this, SidecarKind::Equality, label, property))
    return many_from_sidecars(*this, *tables, label, property, *text);
  return many_by_text_scan(*this, label, property, *text);
}

StorageResult<NodeAnswer> Snapshot::lookup_node_by_property(std::string_view label, std::string_view property,
                                                            const core::RuntimeValue& value) const {
  using Kind = core::RuntimeKind;
  switch (value.kind()) {
    case Kind::Bool:
      return one_by_scalar_scan(*this, label, property, core::StatScalar::boolean(*value.get_if<bool>()));
    case Kind::Integer:
      return one_by_scalar_scan(*this, label, property, core::StatScalar::int64(*value.get_if<std::int64_t>()));
    case Kind::Float:
      return one_by_scalar_scan(*this, label, property, core::StatScalar::float64(*value.get_if<double>()));
    case Kind::String:
      break;
    default: {
      KORVEL_ASSIGN_OR_RETURN(
          std::vector<NodeView> views,
          scan_keeping(*this, label, [&](const NodeView& v) { return holds_value(v.properties, property, value); }));
      return first_of(std::move(views));
    }
  }
  const std::string& text = *value.get_if<std::string>();

  core::ScopedProfileSpan span(kOneSpan);
  if (property_lookups_) {
    if (auto values = property_lookups_->find(std::string(label), std::string(property))) {
      auto it = values->find(text);
      if (it == values->end()) return NodeAnswer{};
      return lookup_node(label, it->second);
    }
  }
  if (auto tables = tables_with_sidecars(*this, SidecarKind::Unique, label, property))
    return one_from_sidecars(*this, *tables, label, property, text);
  return one_by_text_scan(*this, label, property, text);
}

}  // namespace korvel::read
