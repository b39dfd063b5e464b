// What chain aggregation (path_chain.h) reads from a snapshot, in forms kept between queries in the
// client's derived cache: the live edges of one type as dense positions of their ends, and the
// live nodes of one label with some of their properties dictionary-coded. All are keyed by the
// snapshot's committed view (read::derived_snapshot_key), so a query after a commit or a flush
// never meets a structure of an older view; a snapshot that sees staged writes builds its own.
#pragma once

#include <algorithm>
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

// The live edges of one type are kept as three pieces, each in the cache on its own, so that a
// query that needs only the degrees does not hold (or rebuild) the edge list, and a query whose
// pieces are all kept reads no node id at all:
// - TypeEnds: per end (a dense position) the edges leaving and entering it, and the ends that
//   carry an edge to themselves;
// - the ends' ids (a NodeIndex): what positions are given by, needed only to build the others, to
//   find a node by id or to name a position's node;
// - TypeEdgeList: the edges, in the order read::live_edge_pairs lists them (ascending by source,
//   then destination), as positions of the ends.
// All three are built from one snapshot, whose ends are given positions in one fixed order, so a
// piece built again fits the others kept.
struct TypeEnds {
  std::vector<std::uint32_t> out_degree;  // per end, at positions [0, size())
  std::vector<std::uint32_t> in_degree;
  std::vector<std::uint32_t> self_loops;  // the ends with an edge that leaves and enters them
  std::size_t size() const { return out_degree.size(); }
  std::uint64_t bytes() const {
    return (out_degree.capacity() + in_degree.capacity() + self_loops.capacity()) * sizeof(std::uint32_t);
  }
};

// A list whose sources never descend (one built from a sorted table, or from pairs whose sources
// took the first positions) keeps, instead of a source per edge, where each end's edges start:
// about half the bytes, so that more lists stay kept.
class TypeEdgeList {
 public:
  TypeEdgeList() = default;
  // The edges (src[i], dst[i]) over `ends` positions.
  TypeEdgeList(std::vector<std::uint32_t> src, std::vector<std::uint32_t> dst, std::size_t ends);
  std::size_t size() const { return dst_.size(); }
  // fn(src, dst) for the edges [begin, end), in order.
  template <class Fn>
  void for_each(std::size_t begin, std::size_t end, Fn&& fn) const {
    if (!src_.empty()) {
      for (std::size_t i = begin; i < end; ++i) fn(src_[i], dst_[i]);
      return;
    }
    if (begin >= end) return;
    // The end whose edges hold `begin`: the last one they start at or before it.
    auto s = static_cast<std::uint32_t>(std::upper_bound(first_.begin(), first_.end(), begin) - first_.begin() - 1);
    for (std::size_t i = begin; i < end; ++i) {
      while (first_[s + 1] <= i) ++s;
      fn(s, dst_[i]);
    }
  }
  bool compact() const { return src_.empty() && !dst_.empty(); }
  // A compact list's ends, and where the edges of end s start (ends() for one past the last).
  std::size_t ends() const { return first_.size() - 1; }
  std::size_t first_edge(std::size_t s) const { return first_[s]; }
  std::uint64_t bytes() const { return (src_.capacity() + dst_.capacity() + first_.capacity()) * sizeof(std::uint32_t); }

 private:
  std::vector<std::uint32_t> src_;    // per edge, where the sources descend somewhere; else empty
  std::vector<std::uint32_t> dst_;    // per edge
  std::vector<std::uint32_t> first_;  // per end and one past: where its edges start (src_ empty)
};

// What was built along with a piece that was not kept, handed on so that a query needing them
// too reads the edges once whatever the cache keeps.
struct TypePieces {
  std::shared_ptr<const NodeIndex> index;
  std::shared_ptr<const TypeEdgeList> list;
};

// The ends of a type; when they are built rather than found, the other pieces come along in
// `built` (when given).
ExecResult<std::shared_ptr<const TypeEnds>> type_ends(const read::Snapshot& snapshot, const std::string& type,
                                                      TypePieces* built = nullptr);
// The ids of the ends type_ends gave for the same snapshot and type, by position. `walked`: the
// query reads them itself, so they are marked as recently used; otherwise they only serve to
// build another piece.
ExecResult<std::shared_ptr<const NodeIndex>> type_index(const read::Snapshot& snapshot, const std::string& type,
                                                        const TypeEnds& ends, bool walked);
// The edge list over the ends type_ends gave for the same snapshot and type.
ExecResult<std::shared_ptr<const TypeEdgeList>> type_edge_list(const read::Snapshot& snapshot, const std::string& type,
                                                               const TypeEnds& ends);

// One space over the ends of several edge types (in the order given): each type's ends are
// placed in it once, so an edge of any of them is mapped by two array reads. The ids of the space
// are a piece of their own (end_space_index), like a type's.
struct EndSpace {
  std::size_t count = 0;                              // positions in the space
  // Per type: its end positions in the space; empty for the type whose ends keep their own
  // positions (the space's first ones).
  std::vector<std::vector<std::uint32_t>> translate;
  std::size_t size() const { return count; }
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const auto& t : translate) total += t.capacity() * sizeof(std::uint32_t);
    return total;
  }
};

// `held`: per type, its ids where the caller holds them (else null), used before any kept ones.
ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEnds>>& ends,
                                                      const std::vector<std::shared_ptr<const NodeIndex>>& held);
// The ids of end_space's positions (`walked` as for type_index).
ExecResult<std::shared_ptr<const NodeIndex>> end_space_index(const read::Snapshot& snapshot,
                                                             const std::vector<std::string>& types,
                                                             const std::vector<std::shared_ptr<const TypeEnds>>& ends,
                                                             const std::vector<std::shared_ptr<const NodeIndex>>& held,
                                                             bool walked);

// The key a node's id text is read by (`n._id`): never a stored property. A label's column of it
// holds each node's id text as the node's own value, so every road that reads columns gives `_id`
// the value the evaluator gives it; the rows a road builds carry the id itself, not a property.
inline constexpr std::string_view kNodeIdKey = "_id";

// The key a node's labels are read by, as a column: never a property name (no name holds a NUL).
// Its values are the distinct label sets, each a list of label texts in ascending byte order, so a
// road's rows carry the labels a scan's rows carry.
inline constexpr std::string_view kLabelSetKey{"\0labels", 7};

// The live nodes of one label, ascending by id; kept in the cache on its own, where there is room:
// a query whose columns and positions are kept does not read them.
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
  // Per node its code; none where every node has a value of its own, in node order (codes[i] == i,
  // a column of ids): `nodes` tells their number then.
  std::vector<std::uint32_t> codes;
  std::size_t nodes = 0;
  std::uint32_t code(std::size_t i) const { return codes.empty() ? static_cast<std::uint32_t>(i) : codes[i]; }
  // The distinct values by code: as plain integers when every one is an integer (a column of ids
  // then costs 8 bytes a node, of counts 4), else as property values.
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
  std::shared_ptr<const LabelIds> node_ids;  // none where the columns were kept without them
  std::vector<std::shared_ptr<const LabelColumn>> parts;
  const std::vector<core::NodeId>& ids() const { return node_ids->ids; }
  // The nodes: from the ids, else from a coded column (none where neither is at hand).
  std::optional<std::size_t> size() const;
  const LabelColumn& column(std::size_t p) const { return *parts[p]; }
  std::size_t column_count() const { return parts.size(); }
  std::uint64_t bytes() const;
  // The codes of node i, as the bytes of one key: equal keys, equal property values.
  void combination(std::size_t i, std::string& out) const;
  // A row binding `name` to node i with just its values of `properties` (the columns' names).
  core::Row row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const;
};

// The columns of `properties`, with the label's ids where they are kept or had to be read (always
// when `kNodeIdKey` is among them: its column is built from the ids).
// `after_scan`, when given, runs after a scan of the label and before what it read is kept: the
// scan may have filled the cache with entries of its own, and a caller can mark the pieces it
// still needs as recently used first, so that keeping the new ones pushes those others out.
ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties,
                                                              const std::function<void()>& after_scan = {});

// The columns of `properties` with the label's ids, only where every one of them is kept (none
// otherwise), marked as recently used: a reader that would not pay for a scan of the label uses
// them when they are there.
std::shared_ptr<const LabelColumns> kept_label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                       const std::vector<std::string>& properties);

// The label's ids, kept or read afresh.
ExecResult<std::shared_ptr<const LabelIds>> label_ids(const read::Snapshot& snapshot, const std::string& label);

// Keeps, as pieces a query walks, a list or ids that came along with other pieces.
void keep_walked(const read::Snapshot& snapshot, const std::string& type, const std::shared_ptr<const TypeEdgeList>& list);
// `index`: the ids of the space over `types` (one type's own, or their end space).
void keep_walked(const read::Snapshot& snapshot, const std::vector<std::string>& types,
                 const std::shared_ptr<const NodeIndex>& index);
// The ids of the space over `types` (one type's own, or their end space) where they are kept.
std::shared_ptr<const NodeIndex> kept_index(const read::Snapshot& snapshot, const std::vector<std::string>& types);

// Marks the kept pieces of these types that a query walks (ends and lists) as recently used.
void touch_type_ends(const read::Snapshot& snapshot, const std::vector<std::string>& types);

}  // namespace korvel::exec
