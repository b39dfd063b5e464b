// What chain aggregation (path_chain.h) reads from a snapshot, in forms kept between queries in the
// client's derived cache: the live edges of one type as dense positions of their ends, and the
// live nodes of one label with some of their properties dictionary-coded. All are keyed by the
// snapshot's committed view (read::derived_snapshot_key), so a query after a commit or a flush
// never meets a structure of an older view; a snapshot that sees staged writes builds its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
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
  // Fills an empty index with `count` ids that never repeat, id_at(i) at position i, side by side
  // on the compute pool.
  void place_distinct(std::size_t count, const std::function<core::NodeId(std::size_t)>& id_at);
  // Positions of the ids another index holds, side by side: of_other[n] for its n-th id.
  std::vector<std::uint32_t> find_all(const NodeIndex& other) const;
  // find of each of `ids` into out[i]; the memory of a batch of them is fetched ahead, so that
  // the reads of many ids overlap.
  static constexpr std::size_t kBatch = 32;
  void find_many(std::span<const core::NodeId> ids, std::uint32_t* out) const;
  // Room for `n` ids in all, so that growing to them moves no key.
  void reserve(std::size_t n) { keys_.reserve(n); }
  // Gives back the room kept for ids to come, once every id is in.
  void seal() { keys_.shrink_to_fit(); }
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

// The live edges of one type are kept as two pieces, each in the cache on its own, so that a
// query that needs only the degrees does not hold (or rebuild) the edge list:
// - TypeEnds: every end as a dense position, with per end the edges leaving and entering it, and
//   the ends that carry an edge to themselves;
// - TypeEdgeList: the edges, in the order read::live_edge_pairs lists them (ascending by source,
//   then destination), as positions of the ends. A list always goes with the ends it was made for:
//   both are built from one snapshot, whose ends are given positions in one fixed order.
struct TypeEnds {
  NodeIndex ends;
  std::vector<std::uint32_t> out_degree;
  std::vector<std::uint32_t> in_degree;
  std::vector<std::uint32_t> self_loops;  // the ends with an edge that leaves and enters them
  std::uint64_t bytes() const {
    return ends.bytes() + (out_degree.capacity() + in_degree.capacity() + self_loops.capacity()) * sizeof(std::uint32_t);
  }
};

struct TypeEdgeList {
  std::vector<std::uint32_t> src;
  std::vector<std::uint32_t> dst;
  std::uint64_t bytes() const { return (src.capacity() + dst.capacity()) * sizeof(std::uint32_t); }
};

// When the ends are built rather than found, the list built with them is handed to `list` (when
// given), so that a query needing both reads the edges once whatever the cache keeps.
// `alone`: the ends are the only edge piece the caller keeps, so they are kept even where that
// pushes others out; otherwise large ends are kept only where they fit beside what is kept.
ExecResult<std::shared_ptr<const TypeEnds>> type_ends(const read::Snapshot& snapshot, const std::string& type,
                                                      std::shared_ptr<const TypeEdgeList>* list = nullptr,
                                                      bool alone = true);
// The edge list over `ends`, which type_ends gave for the same snapshot and type.
ExecResult<std::shared_ptr<const TypeEdgeList>> type_edge_list(const read::Snapshot& snapshot, const std::string& type,
                                                               const TypeEnds& ends);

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
                                                      const std::vector<std::shared_ptr<const TypeEnds>>& ends);

// The live nodes of one label, ascending by id; kept in the cache on its own.
struct LabelIds {
  std::vector<core::NodeId> ids;
  std::uint64_t bytes() const { return ids.capacity() * sizeof(core::NodeId); }
};

// One property of a label's nodes (in the order of LabelIds): a code per node into the property's
// distinct values; a node without the property has the code `kAbsent`. Values other than null,
// booleans, numbers, texts, dates and times are not coded: `coded` is false then and `codes` is
// empty. Kept in the cache per label and property, so that queries share what they read alike.
struct LabelColumn {
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  bool coded = true;
  std::vector<std::uint32_t> codes;
  // The distinct values by code: as plain integers when every one is an integer (a column of ids
  // or counts then costs 12 bytes a node), else as property values.
  std::vector<std::int64_t> integers;
  std::vector<core::PropertyValue> values;
  std::size_t distinct() const { return integers.empty() ? values.size() : integers.size(); }
  bool all_integers() const { return !integers.empty(); }
  core::PropertyValue value(std::uint32_t code) const {
    return integers.empty() ? values[code] : core::PropertyValue::i64(integers[code]);
  }
  std::uint64_t bytes() const;
};

// The live nodes of one label with the columns of some of their properties (in the order asked).
struct LabelColumns {
  static constexpr std::uint32_t kAbsent = LabelColumn::kAbsent;
  using Column = LabelColumn;
  std::shared_ptr<const LabelIds> node_ids;
  std::vector<std::shared_ptr<const LabelColumn>> parts;
  const std::vector<core::NodeId>& ids() const { return node_ids->ids; }
  const LabelColumn& column(std::size_t p) const { return *parts[p]; }
  std::size_t column_count() const { return parts.size(); }
  std::uint64_t bytes() const;
  // The codes of node i, as the bytes of one key: equal keys, equal property values.
  void combination(std::size_t i, std::string& out) const;
  // A row binding `name` to node i with just its values of `properties` (the columns' names).
  core::Row row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const;
};

// `after_scan`, when given, runs after a scan of the label and before what it read is kept: the
// scan may have filled the cache with entries of its own, and a caller can mark the pieces it
// still needs as recently used first, so that keeping the new ones pushes those others out.
ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties,
                                                              const std::function<void()>& after_scan = {});

// Marks the kept ends of these types as recently used.
void touch_type_ends(const read::Snapshot& snapshot, const std::vector<std::string>& types);

}  // namespace korvel::exec
