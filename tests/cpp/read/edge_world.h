// A namespace built by hand for the edge-read tests: memtable entries (committed and staged), and
// edge tables written with the table writer straight into a memory store, as a flush would.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvel/core/manifest.h"
#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/snapshot_state.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/bloom.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_table_writer.h"

namespace korvel::read::edge_testing {

// Builds a 16-byte id with zeros between the two given bytes. The first byte leads the byte order,
// so id_of(0x7F) comes before id_of(0x80); the last one separates ids that share a first byte.
inline core::NodeId id_of(std::uint8_t first, std::uint8_t last = 0) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return core::NodeId::from_bytes(b);
}

inline core::PropertyMap props(std::int64_t w) { return {{"w", core::PropertyValue::i64(w)}}; }

// One edge to be written into tables. The constructor's defaults allow short forms such as {a, b,
// 1} for a live edge without properties.
struct EdgeSpec {
  EdgeSpec(core::NodeId s, core::NodeId d, std::uint64_t l, bool t = false, core::PropertyMap p = {})
      : src(s), dst(d), lsn(l), tombstone(t), properties(std::move(p)) {}
  core::NodeId src;
  core::NodeId dst;
  std::uint64_t lsn = 0;
  bool tombstone = false;
  core::PropertyMap properties;
  // Applied last in write(), so it replaces the overflow text even on a tombstone; declared cells
  // are still filled from `properties`.
  std::optional<std::string> raw_overflow;  // stored as the overflow text instead of `properties`
};

// Which tables a flush writes. A real pair holds the same edges twice, keyed by source and by
// destination.
enum class Sides { Both, ForwardOnly, InverseOnly };

class EdgeWorld {
 public:
  static constexpr const char* kPrefix = "ns";

  EdgeWorld() : store_(StoreHandle::open(std::make_shared<store::MemoryObjectStore>())) {
    manifest_.version_ = 1;
  }

  // Sets or replaces the type's definition, with every property an Int64. It affects tables
  // written from now on; those already written keep the layout they got, and the version is not
  // changed.
  void declare(const std::string& type, std::vector<std::string> declared) {
    core::EdgeTypeDef def{type, "", "", {}};
    for (auto& name : declared)
      def.properties_.push_back(core::PropertyDefRepr{name, core::DataType::of(core::DataTypeKind::Int64), true});
    manifest_.schema_.edge_types_[type] = std::move(def);
  }

  void upsert(const std::string& type, core::NodeId src, core::NodeId dst, std::uint64_t lsn,
              core::PropertyMap properties = {}, bool staged = false) {
    auto payload = core::EdgeWriteRecord{std::move(properties), 1}.to_json();
    // If encoding fails, this returns from the method and nothing is put into the map.
    ASSERT_TRUE(payload.has_value());
    put(type, src, dst, lsn, storage::WalOp::upsert(*payload), staged);
  }
  void tombstone(const std::string& type, core::NodeId src, core::NodeId dst, std::uint64_t lsn,
                 bool staged = false) {
    put(type, src, dst, lsn, storage::WalOp::tombstone(), staged);
  }
  // A record that does not decode.
  void upsert_raw(const std::string& type, core::NodeId src, core::NodeId dst, std::uint64_t lsn, std::string json) {
    put(type, src, dst, lsn, storage::WalOp::upsert(base::Bytes::copy_of(json)), false);
  }
  // Drops every memtable entry, as a flush does once the tables are written.
  void clear_memtable() {
    // Tables and manifest stay as they are. The overlay goes back to being absent, not merely
    // empty.
    memtable_ = storage::MemMap();
    staged_.reset();
  }

  // Writes the tables of one flush of `edges` and lists them in the manifest; returns the manifest
  // positions (forward first).
  std::vector<std::size_t> flush_table(const std::string& type, const std::vector<EdgeSpec>& edges,
                                       Sides sides = Sides::Both) {
    std::vector<std::size_t> positions;
    // With InverseOnly this is skipped, and positions[0] is then the inverse table.
    if (sides != Sides::InverseOnly) positions.push_back(write(type, edges, table::EdgeDirection::Forward));
    if (sides != Sides::ForwardOnly) positions.push_back(write(type, edges, table::EdgeDirection::Inverse));
    // Raised once for the pair, so both tables appear in the manifest as one change.
    bump_version();
    return positions;
  }

  // Gives the table at `position` a bloom side-car holding only `keys`.
  void attach_bloom(std::size_t position, const std::vector<core::NodeId>& keys) {
    // One more than the number of keys, so that the requested capacity is not zero when `keys` is
    // empty.
    auto filter = table::SplitBlockBloom::create(keys.size() + 1);
    for (const auto& k : keys) filter.insert(k.bytes());
    // The kind is fixed as edges-fwd, so pass a forward position, such as positions[0] of a
    // two-sided flush.
    auto sidecar = table::build_bloom_sidecar(store::ObjectPath::from_text(kPrefix), base::Uuid::new_v7(), "edges-fwd",
                                              manifest_.ssts_[position].scope_, filter);
    // Two layers to check: whether the build succeeded, and whether it produced a side-car at all.
    ASSERT_TRUE(sidecar.has_value() && sidecar->has_value());
    ASSERT_TRUE(store_.store->put((*sidecar)->object_key_, (*sidecar)->bytes_).has_value());
    manifest_.ssts_[position].bloom_ = core::BloomDescriptor{(*sidecar)->path_};
  }

  void remove_object(std::size_t position) {
    // The manifest entry stays, so readers still expect the table and fail when they fetch it.
    ASSERT_TRUE(store_.store->delete_object(store::ObjectPath::from_text(object_path(position))).has_value());
  }
  void overwrite_object(std::size_t position, std::string bytes) {
    ASSERT_TRUE(store_.store->put(store::ObjectPath::from_text(object_path(position)), base::Bytes::copy_of(bytes)));
  }
  std::string object_path(std::size_t position) const {
    return fmt::format("{}/{}", kPrefix, manifest_.ssts_[position].path_);
  }
  // Where the edge-index side-car of the table at `position` is, written or not.
  std::string index_path(std::size_t position) const {
    return fmt::format("{}/{}", kPrefix, *table::edge_index_file_name(manifest_.ssts_[position].path_));
  }
  // Whether tables written from now on get their edge-index side-cars (large ones only have one),
  // as a flush writes them; without, they read as tables written before side-cars existed.
  void write_edge_index_sidecars(bool on) { edge_index_sidecars_ = on; }

  // Edits made through manifest() leave the version as it was; this is what raises it.
  void bump_version() { ++manifest_.version_; }
  core::Manifest& manifest() { return manifest_; }
  StoreHandle& store() { return store_; }

  std::unique_ptr<Snapshot> snapshot(std::shared_ptr<CacheSet> caches = nullptr,
                                     std::shared_ptr<AdjacencyCache> adjacency = nullptr) const {
    // The manifest is copied, so later declarations, flushes or bloom descriptors do not show in a
    // snapshot that already exists.
    storage::SnapshotState state{std::make_shared<const core::Manifest>(manifest_), memtable_, staged_, {}};
    state.handles.cache_set = std::move(caches);
    state.handles.adjacency_cache = std::move(adjacency);
    return std::make_unique<Snapshot>(store_, kPrefix, std::move(state));
  }

 private:
  void put(const std::string& type, core::NodeId src, core::NodeId dst, std::uint64_t lsn, storage::WalOp op,
           bool staged) {
    // The overlay is created by the first staged write, so a world without any has no overlay. The
    // map is bound by reference, as a copy would lose the entry.
    storage::MemMap& map = staged ? (staged_ ? *staged_ : staged_.emplace()) : memtable_;
    map.insert(storage::MemKey::edge(type, src, dst), storage::MemEntry{std::move(op), lsn});
  }

  // Writes one table and returns its manifest position. Each edge is turned to face the direction,
  // its properties are split into declared cells and overflow, and the sorted rows are encoded,
  // listed in the manifest and stored.
  std::size_t write(const std::string& type, std::vector<EdgeSpec> edges, table::EdgeDirection direction) {
    const bool forward = direction == table::EdgeDirection::Forward;
    std::optional<core::EdgeTypeDef> def;
    // The definition is the one in force at this moment. Without one, all properties go to the
    // overflow.
    if (auto it = manifest_.schema_.edge_types_.find(type); it != manifest_.schema_.edge_types_.end()) def = it->second;
    std::vector<table::EdgeSstRecord> records;
    for (const EdgeSpec& e : edges) {
      table::EdgeSstRecord r;
      // The inverse table swaps the ends: an edge a to b is stored under key b with partner a.
      r.key_id = forward ? e.src : e.dst;
      r.partner = forward ? e.dst : e.src;
      r.lsn = e.lsn;
      r.tombstone = e.tombstone;
      core::PropertyMap overflow = e.properties;
      if (def)
        for (const auto& p : def->properties_) {
          // Every declared property gets a cell in the order of the definition, an empty one if
          // the edge lacks it, so that cells line up with their columns. With w declared, an edge
          // with w and name gets one cell for w and keeps name in the overflow.
          auto it = overflow.find(p.name_);
          if (it == overflow.end()) {
            r.declared.emplace_back();
            continue;
          }
          std::string json;
          core::property_value_to_json(it->second, json);
          r.declared.emplace_back(std::move(json));
          overflow.erase(it);
        }
      if (!overflow.empty() && !e.tombstone) {
        std::string json;
        core::property_map_to_json(overflow, json);
        r.overflow_json = std::move(json);
      }
      if (e.raw_overflow) r.overflow_json = e.raw_overflow;
      records.push_back(std::move(r));
    }
    // Rows are ordered by key and then partner, so tests may list edges in any order. The second
    // table of layered_world, for example, names key 0x10 before 0x05.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.key_id != b.key_id ? a.key_id < b.key_id : a.partner < b.partner;
    });
    auto written = table::write_edge_sst(type, def, records, direction);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    core::SstDescriptor d;
    d.kind_ = forward ? core::SstKind::EdgesFwd : core::SstKind::EdgesInv;
    d.scope_ = type;
    // The number is the count of tables listed so far, which keeps paths distinct: the first
    // two-sided flush gives t0-fwd and t1-inv.
    d.path_ = fmt::format("sst/level0/t{}-{}.csr", manifest_.ssts_.size(), forward ? "fwd" : "inv");
    d.size_bytes_ = written->bytes.size();
    // Tombstones are rows too and are included.
    d.row_count_ = records.size();
    d.min_key_ = written->min_key.bytes();
    d.max_key_ = written->max_key.bytes();
    // Listed before the object is stored, because object_path() looks the path up by manifest
    // position.
    manifest_.ssts_.push_back(d);
    EXPECT_TRUE(store_.store->put(store::ObjectPath::from_text(object_path(manifest_.ssts_.size() - 1)),
                                  written->bytes).has_value());
    // Needs both an index from the writer and the switch turned on.
    if (written->edge_index && edge_index_sidecars_) {
      EXPECT_TRUE(store_.store->put(store::ObjectPath::from_text(index_path(manifest_.ssts_.size() - 1)),
                                    *written->edge_index).has_value());
    }
    return manifest_.ssts_.size() - 1;
  }

  StoreHandle store_;
  bool edge_index_sidecars_ = true;
  core::Manifest manifest_;
  storage::MemMap memtable_;
  std::optional<storage::MemMap> staged_;
};

// Sets an environment variable for one scope and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not stay valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // No value means the variable is unset for the scope, which differs from setting it to empty
    // text. The final 1 lets setenv replace an existing value.
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::read::edge_testing
