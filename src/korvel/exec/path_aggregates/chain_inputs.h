// What chain aggregation (path_chain.h) reads from a snapshot, in forms kept between queries in the
// client's derived cache: the live edges of one type as dense positions of their ends, and the
// live nodes of one label with some of their properties dictionary-coded. Both are keyed by the
// snapshot's committed view (read::derived_snapshot_key), so a query after a commit or a flush
// never meets a structure of an older view; a snapshot that sees staged writes builds its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/row.h"
#include "korvel/exec/exec_error.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// Node ids to dense positions: open addressing, linear probing. Ids are kept as two words, so a
// probe compares two integers.
class NodeIndex {
 public:
  std::uint32_t find(const core::NodeId& id) const {
    if (slots_.empty()) return kNoNode;
    const Key key = key_of(id);
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t at = slots_[i];
      if (at == kNoNode || keys_[at] == key) return at;
    }
  }
  std::uint32_t insert(const core::NodeId& id);
  std::size_t size() const { return keys_.size(); }
  std::uint64_t bytes() const { return slots_.size() * sizeof(std::uint32_t) + keys_.capacity() * sizeof(Key); }
  // The id at position n: positions are given in the order of first insertion.
  core::NodeId id_at(std::uint32_t n) const {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &keys_[n].high, 8);
    std::memcpy(bytes.data() + 8, &keys_[n].low, 8);
    return core::NodeId::from_bytes(bytes);
  }

 private:
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(const core::NodeId& id) {
    Key key;
    std::memcpy(&key.high, id.bytes().data(), 8);
    std::memcpy(&key.low, id.bytes().data() + 8, 8);
    return key;
  }
  static std::size_t hash(const Key& key) {
    std::uint64_t x = key.high * 0x9e3779b97f4a7c15ULL ^ key.low;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
  void grow();
  std::vector<std::uint32_t> slots_;
  std::vector<Key> keys_;
  std::size_t mask_ = 0;
};

// The live edges of one type, in the order read::live_edge_pairs lists them (ascending by source,
// then destination), with their ends as positions of `ends`.
struct TypeEdges {
  NodeIndex ends;
  std::vector<std::uint32_t> src;
  std::vector<std::uint32_t> dst;
  // Per end: the edges leaving it and entering it; and the edges that leave and enter one node.
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> in_degree;
  std::vector<std::uint32_t> self_loops;
  std::uint64_t bytes() const {
    return ends.bytes() + (src.capacity() + dst.capacity() + out_degree.capacity() + in_degree.capacity() +
                           self_loops.capacity()) * sizeof(std::uint32_t);
  }
};

ExecResult<std::shared_ptr<const TypeEdges>> type_edges(const read::Snapshot& snapshot, const std::string& type);

// One space over the ends of several edge types (in the order given): each type's ends are
// placed in it once, so an edge of any of them is mapped by two array reads.
struct EndSpace {
  NodeIndex index;
  std::vector<std::vector<std::uint32_t>> translate;  // per type: its end positions in `index`
  std::uint64_t bytes() const {
    std::uint64_t total = index.bytes();
    for (const auto& t : translate) total += t.capacity() * sizeof(std::uint32_t);
    return total;
  }
};

ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEdges>>& edges);

// The live nodes of one label, ascending by id, and for each property asked (in the order asked)
// a code per node into the property's distinct values. A node without the property has the code
// `kAbsent`. Values other than null, booleans, numbers, texts, dates and times are not coded:
// `coded` is false then and `codes` is empty.
struct LabelColumns {
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  struct Column {
    bool coded = true;
    std::vector<std::uint32_t> codes;
    std::vector<core::PropertyValue> values;
  };
  std::vector<core::NodeId> ids;
  std::vector<Column> columns;
  std::uint64_t bytes() const;
  // The codes of node i, as the bytes of one key: equal keys, equal property values.
  void combination(std::size_t i, std::string& out) const;
  // A row binding `name` to node i with just its values of `properties` (the columns' names).
  core::Row row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const;
};

ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties);

}  // namespace korvel::exec
