// A namespace in a memory store built by hand for read tests: a memtable, staged writes and node
// tables written with the node-table writer, listed in a manifest the test controls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/write_records.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/snapshot_state.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/bloom.h"
#include "korvel/table/index_sidecar.h"
#include "korvel/table/node_key_sidecar.h"
#include "korvel/table/node_writer.h"

namespace korvel::read::testing {

inline core::NodeId nid(std::uint8_t hi, std::uint8_t lo = 0) {
  std::array<std::uint8_t, 16> b{};
  b[0] = hi;
  b[15] = lo;
  return core::NodeId::from_bytes(b);
}

inline core::PropertyMap props(std::initializer_list<std::pair<const std::string, core::PropertyValue>> list) {
  return core::PropertyMap(list);
}

// One version of a node: live with labels and properties, or a tombstone.
struct Version {
  core::NodeId id;
  std::uint64_t lsn = 0;
  bool tombstone = false;
  std::vector<std::string> labels;
  core::PropertyMap properties;
};

inline Version live(core::NodeId id, std::uint64_t lsn, std::vector<std::string> labels, core::PropertyMap p = {}) {
  return Version{id, lsn, false, std::move(labels), std::move(p)};
}
inline Version dead(core::NodeId id, std::uint64_t lsn) { return Version{id, lsn, true, {}, {}}; }

struct TableOptions {
  std::string scope{};         // "" as the flush writes them
  bool bloom = false;          // write a bloom side-car
  std::uint64_t row_group_rows = 0;  // 0: the writer's default
  std::vector<std::string> equality_index{};  // properties given an equality-index side-car
  bool label_index = false;  // write a label-index side-car, as the flush does
  bool keys = false;         // write a key side-car, as the flush does
};

class ReadWorld {
 public:
  ReadWorld()
      : store_(StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        manifest_(std::make_shared<core::Manifest>()) {}

  core::Manifest& manifest() { return *manifest_; }
  const StoreHandle& store() const { return store_; }
  store::MemoryObjectStore& memory() { return static_cast<store::MemoryObjectStore&>(*store_.store); }

  // A new manifest version: what every commit and flush installs.
  void bump_version() {
    auto next = std::make_shared<core::Manifest>(*manifest_);
    ++next->version_;
    manifest_ = std::move(next);
  }
  void declare_label(core::LabelDef def) {
    bump_version();
    manifest_->schema_.labels_[def.name_] = std::move(def);
  }

  base::Bytes payload(const Version& v) {
    core::NodeWriteRecord record;
    record.properties_ = v.properties;
    record.schema_version_ = 1;
    for (const auto& l : v.labels) record.labels_.push_back(manifest_->label_dict_.intern(l));
    return *record.to_json();
  }
  storage::WalOp op_of(const Version& v) {
    return v.tombstone ? storage::WalOp::tombstone() : storage::WalOp::upsert(payload(v));
  }

  void commit(const Version& v) { memtable_.insert(storage::MemKey::node(v.id), v.lsn, op_of(v)); }
  void commit_raw(const core::NodeId& id, std::uint64_t lsn, std::string json) {
    memtable_.insert(storage::MemKey::node(id), lsn, storage::WalOp::upsert(base::Bytes::copy_of(json)));
  }
  void stage(const Version& v) { staged_.push_back(storage::StagedMemOp{storage::MemKey::node(v.id), v.lsn, op_of(v)}); }
  // An edge deletion: an edge key among the node keys, with nothing a node read may decode.
  void commit_edge_key(const core::NodeId& src, const core::NodeId& dst, std::uint64_t lsn) {
    memtable_.insert(storage::MemKey::edge("R", src, dst), lsn, storage::WalOp::tombstone());
  }
  void stage_edge_key(const core::NodeId& src, const core::NodeId& dst, std::uint64_t lsn) {
    staged_.push_back(storage::StagedMemOp{storage::MemKey::edge("R", src, dst), lsn, storage::WalOp::tombstone()});
  }
  void clear_memtable() { memtable_ = storage::Memtable(); }
  const storage::Memtable& memtable() const { return memtable_; }

  // Writes `versions` (any order, one per id) as one node table and lists it last in the manifest.
  core::SstDescriptor& add_table(std::vector<Version> versions, TableOptions options = {}) {
    std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) { return a.id < b.id; });
    std::vector<table::MemtableNodeRow> rows;
    for (const auto& v : versions)
      rows.push_back(table::MemtableNodeRow{v.id, v.lsn, v.tombstone ? std::nullopt : std::optional(payload(v))});
    return add_rows(std::move(rows), options);
  }

  // `rows` ascending by id.
  core::SstDescriptor& add_rows(std::vector<table::MemtableNodeRow> rows, TableOptions options = {}) {
    core::LabelDef def{options.scope, {}};
    if (auto it = manifest_->schema_.labels_.find(options.scope); it != manifest_->schema_.labels_.end())
      def = it->second;
    if (options.row_group_rows) setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", std::to_string(options.row_group_rows).c_str(), 1);
    auto written = table::write_node_sst(def, rows);
    unsetenv("KORVEL_NODE_SST_ROW_GROUP_ROWS");
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());

    const std::string name = "t" + std::to_string(next_table_++);
    core::SstDescriptor d;
    d.id_ = base::Uuid::new_v7();
    d.kind_ = core::SstKind::Nodes;
    d.scope_ = options.scope;
    d.path_ = "sst/level0/" + name + ".parquet";
    d.size_bytes_ = written->bytes_.size();
    d.row_count_ = written->row_count_;
    d.min_key_ = written->min_key_;
    d.max_key_ = written->max_key_;
    d.min_lsn_ = written->min_lsn_;
    d.max_lsn_ = written->max_lsn_;
    put(d.path_, written->bytes_);
    if (options.bloom) {
      auto filter = table::SplitBlockBloom::create(rows.size());
      for (const auto& r : rows) filter.insert(r.node_id_.bytes());
      auto sidecar = table::build_bloom_sidecar(store::ObjectPath::from_text("g"), base::Uuid{}, "nodes", name, filter);
      EXPECT_TRUE(sidecar.has_value());
      core::BloomDescriptor bloom;
      bloom.path_ = "sst/level0/" + name + ".bloom";
      put(bloom.path_, (*sidecar)->bytes_);
      d.bloom_ = bloom;
    }
    for (const auto& property : options.equality_index) add_equality_sidecar(d, name, property, rows);
    if (options.label_index) add_label_sidecar(d, name, rows);
    if (options.keys) add_key_sidecar(d, rows);
    bump_version();
    manifest_->ssts_.push_back(d);
    return manifest_->ssts_.back();
  }

  // Writes every node entry of the memtable into one table, as a flush does, and empties it.
  void flush(TableOptions options = {}) {
    std::vector<table::MemtableNodeRow> rows;
    for (auto it = memtable_.map().begin(); it != memtable_.map().end(); ++it)
      if (const auto* node = it.key().as_node()) {
        const base::Bytes* payload = it.value().op.payload();
        rows.push_back(table::MemtableNodeRow{node->id, it.value().lsn, payload ? std::optional(*payload) : std::nullopt});
      }
    if (!rows.empty()) add_rows(std::move(rows), options);
    clear_memtable();
  }

  // As the flush indexes them: every live row whose property is text, whatever its labels.
  void add_equality_sidecar(core::SstDescriptor& d, const std::string& name, const std::string& property,
                            const std::vector<table::MemtableNodeRow>& rows) {
    table::EqualityIndexEntries entries;
    for (const auto& r : rows) {
      if (!r.upsert_) continue;
      auto record = core::NodeWriteRecord::from_json(r.upsert_->view());
      ASSERT_TRUE(record.has_value());
      auto it = record->properties_.find(property);
      if (it == record->properties_.end()) continue;
      if (const auto* text = it->second.template get_if<std::string>()) entries[*text].push_back(r.node_id_);
    }
    core::EqualityIndexDescriptor index;
    index.property_ = property;
    index.path_ = "sst/level0/" + name + ".eqidx_" + property + ".bin";
    put(index.path_, table::encode_equality_sidecar(entries));
    d.equality_property_indices_.push_back(index);
  }

  // As the flush indexes them: every live row under each of its labels, once.
  void add_label_sidecar(core::SstDescriptor& d, const std::string& name, const std::vector<table::MemtableNodeRow>& rows) {
    table::LabelIndexEntries entries;
    for (const auto& r : rows) {
      if (!r.upsert_) continue;
      auto record = core::NodeWriteRecord::from_json(r.upsert_->view());
      ASSERT_TRUE(record.has_value());
      for (std::uint32_t label : record->labels_) {
        auto& ids = entries[label];
        if (std::find(ids.begin(), ids.end(), r.node_id_) == ids.end()) ids.push_back(r.node_id_);
      }
    }
    if (entries.empty()) return;
    core::LabelIndexDescriptor index;
    for (const auto& [label, ids] : entries) {
      index.per_label_counts_.push_back({label, ids.size()});
      index.posting_count_ += ids.size();
    }
    index.label_count_ = entries.size();
    base::Bytes bytes = table::encode_label_sidecar(entries);
    index.size_bytes_ = bytes.size();
    index.path_ = "sst/level0/" + name + ".labelidx.bin";
    put(index.path_, std::move(bytes));
    d.label_index_ = std::move(index);
  }

  // As the flush writes it, beside the table under the name derived from the table's.
  void add_key_sidecar(const core::SstDescriptor& d, const std::vector<table::MemtableNodeRow>& rows) {
    table::NodeKeysBuilder keys;
    for (const auto& r : rows) {
      if (!r.upsert_) continue;
      auto record = core::NodeWriteRecord::from_json(r.upsert_->view());
      ASSERT_TRUE(record.has_value());
      keys.add_live(*record);
    }
    put(*table::node_key_file_name(d.path_), keys.encode(rows, d.id_.bytes, d.size_bytes_));
  }

  void put(const std::string& relative, base::Bytes bytes) {
    ASSERT_TRUE(store_.store->put(store::ObjectPath::from_text("g/" + relative), std::move(bytes)).has_value());
  }

  // The world changes its manifest in place; a frozen snapshot reads a copy taken now, as a
  // session's snapshot keeps its version whatever is committed after it.
  std::unique_ptr<Snapshot> snapshot(std::shared_ptr<CacheSet> caches = nullptr,
                                     std::shared_ptr<NodeCache> node_cache = nullptr,
                                     std::shared_ptr<PropertyLookupCache> lookups = nullptr, bool frozen = false) {
    std::shared_ptr<core::Manifest> manifest = frozen ? std::make_shared<core::Manifest>(*manifest_) : manifest_;
    storage::ReadHandles handles;
    handles.cache_set = caches;
    handles.node_cache = node_cache;
    handles.table_memo = lookups;
    auto state = staged_.empty()
                     ? storage::build_snapshot(manifest, memtable_.view(), handles)
                     : storage::build_snapshot_with_staged(manifest, manifest->label_dict_, memtable_.view(), staged_,
                                                           handles);
    return std::make_unique<Snapshot>(store_, "g", std::move(state));
  }

 private:
  StoreHandle store_;
  std::shared_ptr<core::Manifest> manifest_;
  storage::Memtable memtable_;
  std::vector<storage::StagedMemOp> staged_;
  int next_table_ = 0;
};

}  // namespace korvel::read::testing
