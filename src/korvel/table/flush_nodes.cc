/*
 * Collects what a node table's index files and statistics need while the table is being written,
 * then turns it into file bytes and one descriptor. The table writer hands each decoded record to
 * `NodeFlushPass::add`; when the writing is done, the filled pass moves into `flush_nodes`, which
 * encodes it. File names all come from the one table id, so a caller that streams the table must
 * give `node_table_object_path` and `flush_nodes` the same id. An encoded index goes two ways: its
 * bytes into the upload list, its relative path and counts into the descriptor.
 */
#include "korvel/table/flush_nodes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/table/bloom.h"
#include "korvel/table/index_sidecar.h"
#include "korvel/table/label_stats.h"

namespace korvel::table {
namespace {

// Only the last id is compared, which keeps this constant time but relies on the order: 3, 3, 5
// becomes 3, 5, while 3, 5, 3 would keep both 3s.
void append_once(std::vector<core::NodeId>& ids, const core::NodeId& id) {
  // Rows arrive in ascending id order, so a repeat can only be the last id.
  if (ids.empty() || ids.back() != id) ids.push_back(id);
}

// Null both when the property is absent and when its value is not a string, so such values never
// reach an index. The pointer looks into `record` and lasts no longer than it.
const std::string* text_value(const core::NodeWriteRecord& record, const std::string& property) {
  auto it = record.properties_.find(property);
  return it == record.properties_.end() ? nullptr : it->second.get_if<std::string>();
}

}  // namespace

NodeFlushPass::NodeFlushPass(std::span<const core::PropertyDefRepr> definitions) {
  // A property whose name cannot name a side-car file gets none; lookups then scan instead.
  for (const auto& def : definitions) {
    if (!storage::check_index_property_file_name(def.name_)) continue;
    // The slot is the list's length before the push, so skipped definitions leave no gaps. A
    // definition with both flags gets a slot in each list, and the two may differ.
    if (def.unique_) unique_props_.push_back({&def, unique_props_.size()});
    if (def.indexed_) equality_props_.push_back({&def, equality_props_.size()});
  }
  unique_.resize(unique_props_.size());
  equality_.resize(equality_props_.size());
}

void NodeFlushPass::add(const core::NodeId& id, const core::NodeWriteRecord& record) {
  // When two nodes share a value, the later one replaces the earlier, so with ascending ids the
  // greatest id stays.
  for (const auto& p : unique_props_)
    if (const std::string* v = text_value(record, p.def->name_)) unique_[p.slot].insert_or_assign(*v, id);
  for (const auto& p : equality_props_)
    if (const std::string* v = text_value(record, p.def->name_)) append_once(equality_[p.slot][*v], id);
  // A record that names the same label twice still adds its id once.
  for (std::uint32_t label : record.labels_) append_once(labels_[label], id);
  stats_.add_record(record);
  keys_.add_live(record);
}

store::ObjectPath node_table_object_path(const store::NamespacePaths& paths, const base::Uuid& id) {
  return storage::table_object_path(paths, storage::node_table_file_name(storage::table_id_text(id)));
}

core::StorageResult<FlushedTable> flush_nodes(const store::NamespacePaths& paths, NodeFlushPass pass,
                                              NodeSstWriteResult written, std::span<const MemtableNodeRow> rows,
                                              const core::LabelMap& label_defs,
                                              std::span<const std::string> label_dict, const base::Uuid& id,
                                              std::shared_ptr<store::StreamedPut> streamed) {
  const std::string id_text = storage::table_id_text(id);
  const std::string table_file = storage::node_table_file_name(id_text);

  FlushedTable table;
  core::SstDescriptor& d = table.descriptor;
  KORVEL_ASSIGN_OR_RETURN(std::optional<BloomSidecar> bloom,
                          build_bloom_sidecar(paths.object_path(), id, "nodes", "", written.bloom_));
  if (bloom) {
    // The descriptor copies its fields first, because the upload below moves the key and bytes out
    // of `bloom`.
    d.bloom_ = core::BloomDescriptor{bloom->path_,      bloom->size_bytes_,   bloom->key_count_,
                                     bloom->bits_per_key_, bloom->block_count_, bloom->xxhash3_64_};
    table.bloom = ObjectUpload{std::move(bloom->object_key_), std::move(bloom->bytes_), nullptr};
  }

  // Queues the bytes under the full object path and returns the relative path, which is the form
  // the descriptor stores.
  auto add_sidecar = [&](std::string file_name, base::Bytes bytes) {
    std::string relative = storage::relative_table_path(file_name);
    table.sidecars.push_back(ObjectUpload{storage::table_object_path(paths, file_name), std::move(bytes), nullptr});
    return relative;
  };
  for (const auto& p : pass.unique_props_) {
    const UniqueIndexEntries& entries = pass.unique_[p.slot];
    // An index that met no text value leaves neither a file nor a descriptor entry.
    if (entries.empty()) continue;
    base::Bytes bytes = encode_unique_sidecar(entries);
    // Read before `bytes` is moved away.
    const std::uint64_t size = bytes.size();
    d.unique_property_indices_.push_back(
        {p.def->name_, add_sidecar(storage::unique_sidecar_file_name(id_text, p.def->name_), std::move(bytes)), size,
         entries.size()});
  }
  // The count recorded is of distinct values, not nodes: "a" on nodes 1 and 2 and "b" on node 3
  // gives 2.
  for (const auto& p : pass.equality_props_) {
    const EqualityIndexEntries& entries = pass.equality_[p.slot];
    if (entries.empty()) continue;
    base::Bytes bytes = encode_equality_sidecar(entries);
    const std::uint64_t size = bytes.size();
    d.equality_property_indices_.push_back(
        {p.def->name_, add_sidecar(storage::equality_sidecar_file_name(id_text, p.def->name_), std::move(bytes)),
         size, entries.size()});
  }
  if (!pass.labels_.empty()) {
    core::LabelIndexDescriptor index;
    for (const auto& [label, ids] : pass.labels_) {
      index.per_label_counts_.push_back({label, ids.size()});
      // A node counts once per label it carries: label 0 on nodes 1 and 2 and label 1 on node 2
      // give 3 postings over 2 labels.
      index.posting_count_ += ids.size();
    }
    index.label_count_ = pass.labels_.size();
    base::Bytes bytes = encode_label_sidecar(pass.labels_);
    index.size_bytes_ = bytes.size();
    index.path_ = add_sidecar(storage::label_sidecar_file_name(id_text), std::move(bytes));
    d.label_index_ = std::move(index);
  }
  // Found by its name alone: the descriptor, and so the manifest, stays as it was.
  if (!rows.empty())
    (void)add_sidecar(*node_key_file_name(table_file), pass.keys_.encode(rows, id.bytes, written.size_bytes_));

  d.id_ = id;
  d.kind_ = core::SstKind::Nodes;
  d.level_ = storage::kFlushLevel;
  d.path_ = storage::relative_table_path(table_file);
  d.size_bytes_ = written.size_bytes_;
  d.row_count_ = written.row_count_;
  d.created_at_ = base::Timestamp::now();
  d.min_key_ = written.min_key_;
  d.max_key_ = written.max_key_;
  d.min_lsn_ = written.min_lsn_;
  d.max_lsn_ = written.max_lsn_;
  d.schema_version_min_ = written.schema_version_min_;
  d.schema_version_max_ = written.schema_version_max_;
  d.property_stats_ = std::move(written.property_stats_);
  d.kind_specific_ = core::NodeTableStats{written.tombstone_count_};
  // Finishing uses up the gathered statistics, which is fine as the pass is held by value.
  d.per_label_property_stats_ = std::move(pass.stats_).finish(label_defs, label_dict);

  // Built from the same id and file name as `node_table_object_path`, so it matches the path a
  // streamed put was begun at.
  table.object_path = storage::table_object_path(paths, table_file);
  table.bytes = std::move(written.bytes_);
  table.streamed = std::move(streamed);
  return table;
}

}  // namespace korvel::table
