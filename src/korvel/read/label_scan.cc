// Label scans: the memtable laid over every node table, newest version per id, with optional
// projection and pushed-down predicates. Predicates see a node's properties before projection on
// both sides (memtable entries and table rows), so a scan answers the same before and after a flush.
#include <arrow/record_batch.h>

#include <map>
#include <unordered_set>

#include "korvel/read/node_rows.h"
#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_scan.h"

namespace korvel::read {

using core::StorageResult;

namespace {

// Last-write-wins map of one scan; an absent view hides older versions of the node.
using ScanMap = std::map<core::NodeId, NodeVersion>;

void insert_newer(ScanMap& map, const core::NodeId& id, NodeVersion version) {
  auto [it, inserted] = map.try_emplace(id, version);
  if (!inserted && version.lsn > it->second.lsn) it->second = std::move(version);
}

class Projection {
 public:
  explicit Projection(const std::optional<std::vector<std::string>>& names) {
    if (names) names_.emplace(names->begin(), names->end());
  }
  bool admits(std::string_view name) const { return !names_ || names_->contains(std::string(name)); }
  void apply(core::PropertyMap& properties) const {
    if (names_) std::erase_if(properties, [&](const auto& e) { return !names_->contains(e.first); });
  }
  // The names a table read must decode: the projection plus every property a predicate tests.
  std::optional<std::vector<std::string>> widened(std::span<const PropertyPredicate> predicates) const {
    if (!names_) return std::nullopt;
    std::unordered_set<std::string> all = *names_;
    for (const auto& p : predicates) all.insert(p.property_);
    return std::vector<std::string>(all.begin(), all.end());
  }

 private:
  std::optional<std::unordered_set<std::string>> names_;
};

}  // namespace

StorageResult<std::vector<NodeView>> Snapshot::scan_label(std::optional<std::string_view> label,
                                                          const std::optional<std::vector<std::string>>& projection,
                                                          std::span<const PropertyPredicate> predicates) const {
  const Projection project(projection);
  ScanMap map;

  std::optional<core::StorageError> failure;
  for_each_memtable_entry([&](const storage::MemKey& key, const storage::MemEntry& entry) {
    const auto* node = key.as_node();
    if (failure || !node) return;
    auto version = version_from_memtable(node->id, entry, label_dict());
    if (!version) {
      failure = std::move(version).error();
      return;
    }
    if (version->view) {
      if (!eval_predicates(version->view->properties, predicates))
        version->view.reset();
      else
        project.apply(version->view->properties);
    }
    insert_newer(map, node->id, std::move(*version));
  });
  if (failure) return std::unexpected(std::move(*failure));

  const std::optional<std::vector<std::string>> decoded = project.widened(predicates);
  const Projection decode(decoded);
  const std::vector<PropertyPredicate> predicate_list(predicates.begin(), predicates.end());
  RowPropertyOptions options;
  options.admits = [&](std::string_view name) { return decode.admits(name); };
  options.skip_overflow = decoded && decoded->empty();

  const auto& ssts = manifest().ssts_;
  for (std::uint64_t position : index_->all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const core::LabelDef def = label_def_for_scope(table.scope_);
    KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, fetch_object(table));
    KORVEL_ASSIGN_OR_RETURN(table::OpenedNodeSst opened, table::open_node_sst(def, std::move(bytes)));
    KORVEL_ASSIGN_OR_RETURN(auto batches, table::scan_node_sst(opened, predicate_list, decoded));
    for (const auto& batch : batches) {
      KORVEL_TRY(check_read_deadline());
      KORVEL_ASSIGN_OR_RETURN(auto columns,
                              NodeBatchColumns::find(*batch, NodeBatchColumns::Order::SchemaVersionFirst));
      for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
        KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
        const std::uint64_t lsn = columns.lsn_of(row);
        if (columns.is_tombstone(row)) {
          insert_newer(map, id, NodeVersion{lsn, std::nullopt});
          continue;
        }
        KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties,
                                decode_row_properties(*batch, columns, row, def, options));
        if (!eval_predicates(properties, predicates)) {
          insert_newer(map, id, NodeVersion{lsn, std::nullopt});
          continue;
        }
        project.apply(properties);
        NodeView view{id, table::decode_labels_cell(*batch, row, label_dict(), table.scope_), std::move(properties),
                      lsn, columns.schema_version_of(row)};
        insert_newer(map, id, NodeVersion{lsn, std::move(view)});
      }
    }
  }

  std::vector<NodeView> out;
  for (auto& [id, version] : map) {
    if (!version.view) continue;
    if (label && !version.view->has_label(*label)) continue;
    out.push_back(std::move(*version.view));
  }
  return out;
}

}  // namespace korvel::read
