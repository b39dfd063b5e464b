// Label scans: the memtable laid over every node table, newest version per id, with optional
// projection and pushed-down predicates. Predicates see a node's properties before projection on
// both sides (memtable entries and table rows), so a scan answers the same before and after a flush.
#include <arrow/record_batch.h>

#include <algorithm>
#include <unordered_set>

#include "korvel/read/label_candidates.h"
#include "korvel/read/label_set_cache.h"
#include "korvel/read/node_rows.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_scan.h"

namespace korvel::read {

using core::StorageResult;

namespace {

// Every version one scan meets, in the order met, reduced at the end to the newest per id (an
// absent view hides older versions of the node). Each source yields ascending ids, so a scan of a
// single source needs no sort. The sort and the reduction move small slots; a view is moved only
// into its chunk and, if it is the newest, into the answer.
class ScanVersions {
 public:
  void add(const core::NodeId& id, NodeVersion version) {
    std::size_t view = kNoView;
    if (version.view) {
      if (views_.empty() || views_.back().size() == kChunk) views_.emplace_back().reserve(kChunk);
      view = view_count_++;
      views_.back().push_back(std::move(*version.view));
    }
    slots_.push_back({id, version.lsn, view});
  }

  // The live views of the newest versions, ascending by id; among equal LSNs the one met first.
  std::vector<NodeView> newest_live(std::optional<std::string_view> label) && {
    auto by_id = [](const Slot& a, const Slot& b) { return a.id < b.id; };
    // Stable, so that equal ids stay in the order they were met.
    if (!std::is_sorted(slots_.begin(), slots_.end(), by_id)) std::stable_sort(slots_.begin(), slots_.end(), by_id);
    std::vector<std::size_t> chosen;
    for (std::size_t first = 0; first < slots_.size();) {
      std::size_t newest = first, next = first + 1;
      for (; next < slots_.size() && slots_[next].id == slots_[first].id; ++next)
        if (slots_[next].lsn > slots_[newest].lsn) newest = next;
      const std::size_t view = slots_[newest].view;
      if (view != kNoView && (!label || view_at(view).has_label(*label))) chosen.push_back(view);
      first = next;
    }
    std::vector<NodeView> out;
    out.reserve(chosen.size());
    for (std::size_t view : chosen) out.push_back(std::move(view_at(view)));
    return out;
  }

 private:
  static constexpr std::size_t kNoView = SIZE_MAX;
  static constexpr std::size_t kChunk = 4096;

  struct Slot {
    core::NodeId id;
    std::uint64_t lsn;
    std::size_t view;  // kNoView: a tombstone, or a row a predicate refused
  };

  NodeView& view_at(std::size_t view) { return views_[view / kChunk][view % kChunk]; }

  std::vector<Slot> slots_;
  // Chunks of fixed capacity, so that a growing scan never moves the views already kept.
  std::vector<std::vector<NodeView>> views_;
  std::size_t view_count_ = 0;
};

// Looked up by string_view, so that testing a decoded name makes no copy of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

class Projection {
 public:
  explicit Projection(const std::optional<std::vector<std::string>>& names) {
    if (names) names_.emplace(names->begin(), names->end());
  }
  bool admits(std::string_view name) const {
    if (!names_) return true;
    // A few names (the usual projection) are compared directly, cheaper than hashing each key.
    if (names_->size() <= kCompared) {
      for (const auto& n : *names_)
        if (n == name) return true;
      return false;
    }
    return names_->contains(name);
  }
  void apply(core::PropertyMap& properties) const {
    if (names_) std::erase_if(properties, [&](const auto& e) { return !admits(e.first); });
  }
  // The names a table read must decode: the projection plus every property a predicate tests.
  std::optional<std::vector<std::string>> widened(std::span<const PropertyPredicate> predicates) const {
    if (!names_) return std::nullopt;
    NameSet all = *names_;
    for (const auto& p : predicates) all.insert(p.property_);
    return std::vector<std::string>(all.begin(), all.end());
  }

 private:
  static constexpr std::size_t kCompared = 8;
  std::optional<NameSet> names_;
};

// What one scan keeps of the versions it meets: the predicates, the projection and the options of
// the table reads (the projection widened by the names the predicates test).
struct ScanRules {
  ScanRules(const std::optional<std::vector<std::string>>& projection, std::span<const PropertyPredicate> predicates)
      : project(projection), predicates(predicates), decoded(project.widened(predicates)), decode(decoded) {
    if (decoded) options.admits = [this](std::string_view name) { return decode.admits(name); };
    options.skip_overflow = decoded && decoded->empty();
  }
  ScanRules(const ScanRules&) = delete;

  const Projection project;
  std::span<const PropertyPredicate> predicates;
  const std::optional<std::vector<std::string>> decoded;
  const Projection decode;
  RowPropertyOptions options;
};

StorageResult<void> add_memtable_version(const Snapshot& snapshot, const ScanRules& rules, const core::NodeId& id,
                                         const storage::MemEntry& entry, ScanVersions& versions) {
  KORVEL_ASSIGN_OR_RETURN(NodeVersion version, version_from_memtable(id, entry, snapshot.label_dict()));
  if (version.view) {
    if (!eval_predicates(version.view->properties, rules.predicates))
      version.view.reset();
    else
      rules.project.apply(version.view->properties);
  }
  versions.add(id, std::move(version));
  return {};
}

// The rows of one record batch of `table`, those for which `wanted(id)` holds.
template <class Wanted>
StorageResult<void> add_batch_rows(const Snapshot& snapshot, const ScanRules& rules, const core::SstDescriptor& table,
                                   const core::LabelDef& def, const arrow::RecordBatch& batch, RowLabelSets& labels,
                                   ScanVersions& versions, Wanted&& wanted) {
  KORVEL_TRY(check_read_deadline());
  KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(batch, NodeBatchColumns::Order::SchemaVersionFirst));
  const RowPropertyDecoder decoder(batch, columns, def, rules.options);
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
    if (!wanted(id)) continue;
    const std::uint64_t lsn = columns.lsn_of(row);
    if (columns.is_tombstone(row)) {
      versions.add(id, NodeVersion{lsn, std::nullopt});
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, decoder.decode(row));
    if (!eval_predicates(properties, rules.predicates)) {
      versions.add(id, NodeVersion{lsn, std::nullopt});
      continue;
    }
    rules.project.apply(properties);
    NodeView view{id, labels.of_row(columns.labels, row, snapshot.label_dict(), table.scope_), std::move(properties),
                  lsn, columns.schema_version_of(row)};
    versions.add(id, NodeVersion{lsn, std::move(view)});
  }
  return {};
}

// A scan of one label over the versions of `candidates` (ascending) alone: each one's memtable
// entries (committed, then staged), then its rows in every node table covering it, in table order
// and row order. The versions met for an id are those the scan of every node would meet, in the
// same order, so the newest of them decides alike.
StorageResult<std::vector<NodeView>> scan_candidates(const Snapshot& snapshot, std::string_view label,
                                                     const std::vector<core::NodeId>& candidates,
                                                     const ScanRules& rules) {
  ScanVersions versions;
  if (candidates.empty()) return std::move(versions).newest_live(label);
  std::optional<core::StorageError> failure;
  MemtableLsns in_memtable;
  for_each_memtable_version_of(snapshot, candidates, [&](const core::NodeId& id, const storage::MemEntry& entry) {
    if (failure) return;
    in_memtable.add(id, entry.lsn);
    if (auto added = add_memtable_version(snapshot, rules, id, entry, versions); !added)
      failure = std::move(added).error();
  });
  if (failure) return std::unexpected(std::move(*failure));
  const auto& ssts = snapshot.manifest().ssts_;
  RowLabelSets labels;
  std::vector<core::NodeId> unreplaced;
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const std::span<const core::NodeId> covered =
        in_memtable.table_may_answer(covered_ids(candidates, table), table.max_lsn_, unreplaced);
    if (covered.empty()) continue;
    KORVEL_TRY(check_read_deadline());
    KORVEL_ASSIGN_OR_RETURN(TableRowsOfIds rows, table_rows_of_ids(snapshot, table, covered));
    const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
    IdFilter wanted(covered);
    auto is_wanted = [&](const core::NodeId& id) { return wanted.contains(id); };
    for (const auto& batch : batches_in_table_order(rows))
      KORVEL_TRY(add_batch_rows(snapshot, rules, table, def, *batch, labels, versions, is_wanted));
  }
  return std::move(versions).newest_live(label);
}

}  // namespace

StorageResult<std::vector<NodeView>> Snapshot::scan_label(std::optional<std::string_view> label,
                                                          const std::optional<std::vector<std::string>>& projection,
                                                          std::span<const PropertyPredicate> predicates) const {
  const ScanRules rules(projection, predicates);
  if (label) {
    KORVEL_ASSIGN_OR_RETURN(const std::vector<core::NodeId> candidates, label_candidate_ids(*this, *label));
    return scan_candidates(*this, *label, candidates, rules);
  }

  ScanVersions versions;
  std::optional<core::StorageError> failure;
  for_each_memtable_node([&](const core::NodeId& id, const storage::MemEntry& entry) {
    if (failure) return;
    if (auto added = add_memtable_version(*this, rules, id, entry, versions); !added) failure = std::move(added).error();
  });
  if (failure) return std::unexpected(std::move(*failure));

  const std::vector<PropertyPredicate> predicate_list(predicates.begin(), predicates.end());
  const auto& ssts = manifest().ssts_;
  RowLabelSets labels;
  for (std::uint64_t position : index_->all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const core::LabelDef def = label_def_for_scope(table.scope_);
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, fetch_object(table));
    KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened,
                            table::open_node_sst(def, std::move(bytes), object_path_text(table.path_)));
    KORVEL_ASSIGN_OR_RETURN(auto batches, table::scan_node_sst(opened, predicate_list, rules.decoded));
    for (const auto& batch : batches)
      KORVEL_TRY(add_batch_rows(*this, rules, table, def, *batch, labels, versions,
                                [](const core::NodeId&) { return true; }));
  }
  return std::move(versions).newest_live(std::nullopt);
}

}  // namespace korvel::read
