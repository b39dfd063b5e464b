/*
 * Brings a memtable entry or a table's lookup result into the one NodeVersion shape that
 * merge_newer compares by LSN. A tombstone becomes a version without a view, not an absent
 * version, so that a newer deletion can still replace an older live node.
 */
#include "korvel/read/node_versions.h"

#include "korvel/core/write_records.h"
#include "korvel/table/node_decode.h"

namespace korvel::read {

core::StorageResult<NodeVersion> version_from_memtable(const core::NodeId& id, const storage::MemEntry& entry,
                                                       std::span<const std::string> label_dict) {
  const base::Bytes* payload = entry.op.payload();
  if (!payload) return NodeVersion{entry.lsn, std::nullopt};
  auto record = core::NodeWriteRecord::from_json(payload->view());
  if (!record) return std::unexpected(core::StorageError(std::move(record).error()));
  NodeView view;
  view.id = id;
  view.labels = table::resolve_label_ids(record->labels_, label_dict, "");
  view.properties = std::move(record->properties_);
  view.lsn = entry.lsn;
  view.schema_version = record->schema_version_;
  return NodeVersion{entry.lsn, std::move(view)};
}

std::optional<NodeVersion> version_from_table(table::NodeSstLookup found) {
  if (auto* t = std::get_if<table::NodeSstTombstone>(&found)) return NodeVersion{t->lsn_, std::nullopt};
  auto* row = std::get_if<table::NodeSstRow>(&found);
  // Neither tombstone nor row: the table says nothing of the id, and there is no version to merge.
  if (!row) return std::nullopt;
  NodeView view;
  view.id = core::NodeId::from_bytes(row->id_);
  view.labels = std::move(row->labels_);
  view.properties = std::move(row->properties_);
  view.lsn = row->lsn_;
  view.schema_version = row->schema_version_;
  // Braced initialisers are evaluated left to right, so the LSN is read before the view is moved
  // from.
  return NodeVersion{view.lsn, std::move(view)};
}

}  // namespace korvel::read
