#include "korvel/table/edge_table_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "korvel/base/blake3.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/table/edge_chunk_hashes.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/fence_index.h"
#include "korvel/table/partner_block.h"
#include "korvel/table/prop_stream_parts.h"
#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

constexpr char kUndeclaredLabel[] = "_";

// How far ahead of the edge being read the next ones are asked for.
constexpr std::size_t kPrefetchDistance = 16;

// Every edge as the writer visits it, in table order, from one kind of input or another.
// Stream 0 is the overflow stream, stream i + 1 the i-th declared property.
struct RecordEdges {
  std::span<const EdgeSstRecord> records;
  std::size_t size() const { return records.size(); }
  const core::NodeId& key(std::size_t p) const { return records[p].key_id; }
  const core::NodeId& partner(std::size_t p) const { return records[p].partner; }
  std::uint64_t lsn(std::size_t p) const { return records[p].lsn; }
  bool tombstone(std::size_t p) const { return records[p].tombstone; }
  std::optional<std::string_view> value(std::size_t stream, std::size_t p) const {
    const std::optional<std::string>& v = stream == 0 ? records[p].overflow_json : records[p].declared[stream - 1];
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  }
  void prefetch(std::size_t) const {}
  void prefetch_value(std::size_t, std::size_t) const {}
};

struct ColumnEdges {
  const EdgeWriteColumns& columns;
  std::span<const std::uint64_t> order;  // empty for the columns' own order
  bool inverse;
  std::size_t at(std::size_t p) const { return order.empty() ? p : order[p]; }
  std::size_t size() const { return columns.size(); }
  const core::NodeId& key(std::size_t p) const {
    return inverse ? columns.ends[at(p)].dst() : columns.ends[at(p)].src();
  }
  const core::NodeId& partner(std::size_t p) const {
    return inverse ? columns.ends[at(p)].src() : columns.ends[at(p)].dst();
  }
  std::uint64_t lsn(std::size_t p) const { return columns.ends[at(p)].lsn(); }
  bool tombstone(std::size_t p) const { return columns.ends[at(p)].tombstone(); }
  std::optional<std::string_view> value(std::size_t stream, std::size_t p) const {
    return columns.values[stream].at(at(p));
  }
  // An edge's key and entry lie in the memtable, and an order other than the columns' own reads
  // even the list at random: ask for the list's slot well ahead, then for what it points at.
  // Nothing is read past the last edge.
  void prefetch(std::size_t p) const {
    if (!order.empty() && p + kPrefetchDistance < order.size())
      __builtin_prefetch(&columns.ends[order[p + kPrefetchDistance]]);
    if (p < size()) columns.ends[at(p)].prefetch();
  }
  // In an order other than the columns' own a value's end lies anywhere in its column, and its text
  // anywhere in its chunk: the end is asked for first, the text half the distance later.
  void prefetch_value(std::size_t stream, std::size_t p) const {
    if (order.empty()) return;
    const EdgeValueColumn& column = columns.values[stream];
    if (p < order.size()) column.prefetch(order[p]);
    if (p >= kPrefetchDistance / 2 && p - kPrefetchDistance / 2 < order.size())
      column.prefetch_text(order[p - kPrefetchDistance / 2]);
  }
};

// The inverse table's edges from their gathered order: keys and partners from its lists, LSNs and
// tombstones from the forward table of the same edges, where they lie by forward position. Only
// the order is walked in sequence; what it reads at random is a few flat arrays.
struct GatheredInverseEdges {
  const EdgeWriteColumns& columns;
  const InverseEdgeOrder& order;
  const std::uint8_t* forward_lsns;        // the forward table's LSN section
  const std::uint8_t* forward_tombstones;  // its tombstone section; null without tombstones
  std::size_t at(std::size_t p) const { return InverseEdgeOrder::position(order.edges[p]); }
  std::size_t size() const { return order.size(); }
  const core::NodeId& key(std::size_t p) const { return order.keys[order.key_numbers[p]]; }
  const core::NodeId& partner(std::size_t p) const { return order.sources[InverseEdgeOrder::source(order.edges[p])]; }
  std::uint64_t lsn(std::size_t p) const {
    if (order.lsn_base) return *order.lsn_base + InverseEdgeOrder::position(order.edges[p]);
    std::uint64_t v;
    std::memcpy(&v, forward_lsns + 8 * at(p), 8);
    return std::endian::native == std::endian::little ? v : std::byteswap(v);
  }
  bool tombstone(std::size_t p) const {
    const std::size_t i = at(p);
    return forward_tombstones && ((forward_tombstones[i / 8] >> (i % 8)) & 1) != 0;
  }
  std::optional<std::string_view> value(std::size_t stream, std::size_t p) const {
    return columns.values[stream].at(at(p));
  }
  void prefetch(std::size_t p) const {
    if (p >= size()) return;
    if (forward_lsns) __builtin_prefetch(forward_lsns + 8 * at(p));
    __builtin_prefetch(&order.sources[InverseEdgeOrder::source(order.edges[p])]);
  }
  void prefetch_value(std::size_t stream, std::size_t p) const {
    if (p < size()) columns.values[stream].prefetch(at(p));
    if (p >= kPrefetchDistance / 2 && p - kPrefetchDistance / 2 < size())
      columns.values[stream].prefetch_text(at(p - kPrefetchDistance / 2));
  }
};

void append_name_hash(base::LeWriter& w, std::string_view name) {
  const base::Blake3Digest digest = base::blake3(name);
  w.bytes(std::span<const std::uint8_t>(digest.data(), kEdgeNameHashSize));
}

EdgeResult<void> check_order(const core::NodeId& key, const core::NodeId& partner,
                             const std::optional<core::NodeId>& open_key, const std::optional<core::NodeId>& prev_partner) {
  const std::strong_ordering to_open = open_key ? (key <=> *open_key) : std::strong_ordering::greater;
  if (to_open < 0) {
    return edge_invariant("edge SST records must be sorted by key_id ascending");
  }
  if (to_open == 0 && prev_partner && *prev_partner >= partner) {
    return edge_invariant("edge SST partners within a key must be sorted ascending and unique");
  }
  return {};
}

// The same check of edge p against edge p - 1, without copying either.
EdgeResult<void> check_order(const core::NodeId& key, const core::NodeId& partner, const core::NodeId& before,
                             const core::NodeId& partner_before) {
  const std::strong_ordering to_open = key <=> before;
  if (to_open < 0) return edge_invariant("edge SST records must be sorted by key_id ascending");
  if (to_open == 0 && partner_before >= partner)
    return edge_invariant("edge SST partners within a key must be sorted ascending and unique");
  return {};
}

// Bytes per piece when a stream is copied into its table's file side by side.
constexpr std::size_t kCopyPieceBytes = std::size_t{1} << 20;

// Edge tables below this many edges are built on the calling thread alone, in one range.
constexpr std::size_t kParallelEdgeTableMin = 4096;
// Edges per range at least, when a table is cut into ranges built side by side.
constexpr std::size_t kMinRangeEdges = 1 << 15;

std::atomic<std::size_t> forced_key_ranges{0};  // tests only; 0 leaves the choice to the writer

// Cuts [0, n) into about `ranges` ranges of edges whose ends fall on key boundaries, so that each
// range holds whole keys. A key spanning a planned cut moves the cut past its last edge; each
// edge is looked at by at most one cut.
template <class Edges>
std::vector<std::size_t> key_range_cuts(const Edges& edges, std::size_t ranges) {
  const std::size_t n = edges.size();
  std::vector<std::size_t> cuts{0};
  for (std::size_t r = 1; r < ranges; ++r) {
    std::size_t p = std::max(cuts.back(), n / ranges * r);
    if (p == cuts.back()) continue;
    while (p < n && edges.key(p) == edges.key(p - 1)) ++p;
    if (p < n) cuts.push_back(p);
  }
  cuts.push_back(n);
  return cuts;
}

// What the first pass learns of one range: its keys' partner counts and split payload sizes, and
// what the table's footer and statistics take from its edges.
struct RangeShape {
  struct Key {
    std::uint64_t partners = 0;
    std::uint64_t split_size = 0;
  };
  std::vector<Key> keys;
  std::uint64_t tombstones = 0;
  std::uint64_t min_lsn = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_lsn = 0;
  std::size_t failed_at = std::numeric_limits<std::size_t>::max();  // the first edge out of order
  EdgeResult<void> failure;
  // Filled once every range is measured.
  std::uint64_t first_key = 0;      // the table's number of its first key
  std::uint64_t partners_at = 0;    // where its blocks start in the partners section
  std::uint64_t partner_bytes = 0;
};

// An edge's order is checked against the one before it alone, so every range checks its own
// edges (its first against the last of the range before) and the first failure of all is the one
// a walk in order meets.
template <class Edges>
void measure_range(const Edges& edges, std::size_t begin, std::size_t end, RangeShape& shape) {
  for (std::size_t p = begin; p < end; ++p) {
    edges.prefetch(p + kPrefetchDistance);
    const core::NodeId& key = edges.key(p);
    const core::NodeId& partner = edges.partner(p);
    bool same_key = false;
    if (p > 0) {
      const core::NodeId& before = edges.key(p - 1);
      if (auto checked = check_order(key, partner, before, edges.partner(p - 1)); !checked) {
        shape.failed_at = p;
        shape.failure = std::move(checked);
        return;
      }
      same_key = p > begin && key == before;
    }
    const std::uint64_t word = partner_split_word(partner);
    if (!same_key) {
      shape.keys.push_back({0, 0});
    }
    RangeShape::Key& k = shape.keys.back();
    const std::uint64_t prev = k.partners == 0 ? 0 : partner_split_word(edges.partner(p - 1));
    k.split_size += varint_len(word - prev) + 8;  // wraps modulo 2^64 by design
    ++k.partners;
    const std::uint64_t lsn = edges.lsn(p);
    shape.min_lsn = std::min(shape.min_lsn, lsn);
    shape.max_lsn = std::max(shape.max_lsn, lsn);
    if (edges.tombstone(p)) ++shape.tombstones;
  }
}

// Where each section lies in the file.
struct SectionPlaces {
  std::size_t keys = 0, offsets = 0, partners = 0, lsns = 0, tombstones = 0, fence = 0;
};

// Writes one range's keys, offsets, partner blocks, LSNs and tombstone bits into their places;
// notes each key's block position and first edge for the edge-index marks.
template <class Edges>
void write_range(const Edges& edges, std::size_t begin, std::size_t end, const RangeShape& shape,
                 std::uint64_t split_limit, std::size_t offset_bytes, const SectionPlaces& at, std::uint8_t* file,
                 base::FillLaterVector<std::uint64_t>& block_at, base::FillLaterVector<std::uint64_t>& edge_at) {
  std::vector<core::NodeId> partners;
  std::uint64_t key_number = shape.first_key;
  std::uint64_t block = shape.partners_at;
  std::size_t k = 0;
  for (std::size_t p = begin; p < end;) {
    edges.prefetch(p + kPrefetchDistance);
    const RangeShape::Key& key = shape.keys[k++];
    const core::NodeId& id = edges.key(p);
    std::memcpy(file + at.keys + key_number * kIdSize, id.bytes().data(), kIdSize);
    base::store_le(file + at.offsets + key_number * offset_bytes, block, offset_bytes);
    block_at[key_number] = block;
    edge_at[key_number] = p;
    partners.clear();
    for (std::uint64_t j = 0; j < key.partners; ++j, ++p) {
      edges.prefetch(p + kPrefetchDistance);
      partners.push_back(edges.partner(p));
      base::store_le(file + at.lsns + 8 * p, edges.lsn(p), 8);
      if (edges.tombstone(p))
        std::atomic_ref<std::uint8_t>(file[at.tombstones + p / 8]).fetch_or(static_cast<std::uint8_t>(1u << (p % 8)));
    }
    std::uint8_t* const block_start = file + at.partners + block;
    block += static_cast<std::uint64_t>(write_partner_block(block_start, partners, key.split_size, split_limit) - block_start);
    ++key_number;
  }
}

// A stream's batches are encoded side by side; the edges are only read.
template <class Edges>
EdgeResult<std::optional<EncodedPropertyStream>> encode_stream(const Edges& edges, std::size_t stream,
                                                               const std::string& name) {
  const PropertyValueAt value_at = [&edges, stream](std::size_t p) {
    edges.prefetch_value(stream, p + kPrefetchDistance);
    return edges.value(stream, p);
  };
  return encode_property_stream(name, edges.size(), value_at, /*compress=*/true);
}

// Saturating sums, as adding the keys one by one to one histogram would give.
void merge_histogram(core::DegreeHistogram& into, const core::DegreeHistogram& part) {
  for (std::size_t b = 0; b < core::DegreeHistogram::kBuckets; ++b) {
    const std::uint64_t sum = std::uint64_t{into.counts_[b]} + part.counts_[b];
    into.counts_[b] = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  into.max_degree_ = std::max(into.max_degree_, part.max_degree_);
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - into.sum_degree_;
  into.sum_degree_ = part.sum_degree_ > room ? std::numeric_limits<std::uint64_t>::max() : into.sum_degree_ + part.sum_degree_;
}

// The table is written in two passes over key ranges side by side: the first measures every
// range (partner counts, block sizes, order checks), which places every section; the second
// writes each range straight into its places in the file. The bytes are those of a walk over the
// edges one by one.
//
// `given`, when set, holds the table's streams encoded ahead (encode_edge_streams); the edges'
// values are then never read.
template <class Edges>
EdgeResult<EdgeSstWriteResult> write_table(std::string_view edge_type, const std::optional<core::EdgeTypeDef>& declaration,
                                           const Edges& edges, EdgeDirection direction,
                                           EdgeStreams* given = nullptr) {
  const std::string_view src_label = declaration ? std::string_view(declaration->src_label_) : kUndeclaredLabel;
  const std::string_view dst_label = declaration ? std::string_view(declaration->dst_label_) : kUndeclaredLabel;
  const std::size_t declared_count = declaration ? declaration->properties_.size() : 0;
  const std::size_t n = edges.size();

  std::size_t ranges = 1;
  if (const std::size_t forced = forced_key_ranges.load(); forced != 0) {
    ranges = forced;
  } else if (n >= kParallelEdgeTableMin) {
    ranges = std::clamp<std::size_t>(n / kMinRangeEdges, 1, 4 * base::compute_pool().size());
  }
  const std::vector<std::size_t> cuts = key_range_cuts(edges, ranges);
  std::vector<RangeShape> shapes(cuts.size() - 1);

  std::vector<std::string> streams;
  streams.reserve(declared_count + 1);
  streams.emplace_back(kOverflowStreamName);
  for (std::size_t i = 0; i < declared_count; ++i) streams.push_back(declaration->properties_[i].name_);

  // The ranges and each property stream read the edges on their own and share nothing, so they
  // are measured and encoded side by side; errors are reported sections first, then streams in order.
  EdgeStreams streams_built = given ? std::move(*given) : EdgeStreams(streams.size());
  const std::size_t stream_tasks = given ? 0 : streams.size();
  const auto build = [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      if (task < shapes.size()) {
        measure_range(edges, cuts[task], cuts[task + 1], shapes[task]);
      } else {
        const std::size_t s = task - shapes.size();
        streams_built[s] = encode_stream(edges, s, streams[s]);
      }
    }
  };
  if (n < kParallelEdgeTableMin) {
    build(0, shapes.size() + stream_tasks);
  } else {
    base::parallel_for(shapes.size() + stream_tasks, 1, build);
  }
  for (RangeShape& shape : shapes)
    if (!shape.failure) return std::unexpected(std::move(shape.failure).error());  // ranges in order: the first failure is the earliest

  // A table of no edges still counts one key, as the split limit's rule wants.
  std::uint64_t key_count = 0;
  for (const RangeShape& shape : shapes) key_count += shape.keys.size();
  const std::uint64_t split_limit = partner_split_limit(std::max<std::uint64_t>(key_count, 1));
  std::uint64_t partner_bytes = 0, tombstone_count = 0;
  std::uint64_t min_lsn = std::numeric_limits<std::uint64_t>::max(), max_lsn = 0;
  bool hub = false;
  core::DegreeHistogram histogram;
  {
    std::vector<core::DegreeHistogram> part_histograms(shapes.size());
    base::parallel_for(shapes.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        for (const RangeShape::Key& k : shapes[r].keys) {
          shapes[r].partner_bytes += partner_block_size(k.partners, k.split_size, split_limit);
          part_histograms[r].add_key(k.partners);
        }
      }
    });
    std::uint64_t first_key = 0;
    for (std::size_t r = 0; r < shapes.size(); ++r) {
      RangeShape& shape = shapes[r];
      shape.first_key = first_key;
      shape.partners_at = partner_bytes;
      first_key += shape.keys.size();
      partner_bytes += shape.partner_bytes;
      tombstone_count += shape.tombstones;
      min_lsn = std::min(min_lsn, shape.min_lsn);
      max_lsn = std::max(max_lsn, shape.max_lsn);
      hub = hub || part_histograms[r].max_degree_ > split_limit;
      merge_histogram(histogram, part_histograms[r]);
    }
  }

  const std::optional<OffsetsWidth> width = offsets_width_for(partner_bytes);
  if (!width) return edge_invariant(fmt::format("offset value {} exceeds 2^48; format v1 only supports W48", partner_bytes));
  const std::size_t offset_bytes = offsets_bytes(*width);

  std::vector<std::pair<std::string, EncodedPropertyStream>> encoded;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<EncodedPropertyStream> e, std::move(streams_built[i]));
    if (e) encoded.emplace_back(streams[i], std::move(*e));
  }
  streams.clear();
  for (const auto& [name, stream] : encoded)
    if (name.size() > kMaxSectionNameLen) return edge_invariant(fmt::format("section name '{}' exceeds 255 bytes", name));

  const bool fence = key_count > kFenceThreshold;
  const std::uint64_t fence_count = (key_count + kFenceStride - 1) / kFenceStride;
  SectionPlaces at;
  at.keys = kEdgeHeaderSize;
  at.offsets = at.keys + key_count * kIdSize;
  at.partners = at.offsets + (key_count + 1) * offset_bytes;
  at.lsns = at.partners + partner_bytes;
  at.tombstones = at.lsns + 8 * n;
  at.fence = at.tombstones + (tombstone_count > 0 ? (n + 7) / 8 : 0);
  std::size_t streams_at = at.fence + (fence ? kFenceHeaderSize + kFenceEntrySize * fence_count : 0);
  std::size_t chunks_at = streams_at;
  for (const auto& [name, stream] : encoded) chunks_at += stream.bytes.size();
  // Every section before the chunk hashes, as they are placed below.
  std::vector<SectionSpan> covered = {{at.keys, at.offsets - at.keys}, {at.offsets, at.partners - at.offsets},
                                      {at.partners, at.lsns - at.partners}, {at.lsns, at.tombstones - at.lsns}};
  if (tombstone_count > 0) covered.push_back({at.tombstones, at.fence - at.tombstones});
  if (fence) covered.push_back({at.fence, streams_at - at.fence});
  for (std::size_t s = 0, next = streams_at; s < encoded.size(); next += encoded[s++].second.bytes.size())
    covered.push_back({next, encoded[s].second.bytes.size()});
  const std::size_t chunks_length = chunk_hashes_size(covered);
  const std::size_t footer_at = chunks_at + chunks_length;
  const std::size_t section_count = 4 + (tombstone_count > 0) + fence + encoded.size() + 1;
  std::size_t footer_size = section_count * 29 + 85 + 20;
  for (const auto& [name, stream] : encoded) footer_size += name.size();

  // The file is left uninitialised, as every byte of it is written below: its pages are then
  // touched only once, as they are written. The streams go in first, so that their own bytes are
  // gone before the rest of the file takes its room.
  const std::size_t file_size = footer_at + footer_size;
  const std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(file_size);
  std::uint8_t* const file = storage.get();
#ifndef NDEBUG
  std::memset(file, 0xA5, file_size);  // a byte left unwritten then shows in the tables the tests check
#endif
  std::vector<std::span<const std::uint8_t>> stream_bytes;  // each stream, read from the file from here on
  for (auto& [name, stream] : encoded) {
    // In pieces side by side: the file's pages are fresh, and touching them is what costs.
    std::uint8_t* const to = file + streams_at;
    const std::uint8_t* const from = stream.bytes.data();
    base::parallel_for(stream.bytes.size(), kCopyPieceBytes, [&](std::size_t begin, std::size_t end) {
      std::memcpy(to + begin, from + begin, end - begin);
    });
    stream_bytes.emplace_back(file + streams_at, stream.bytes.size());
    streams_at += stream.bytes.size();
    stream.bytes = std::vector<std::uint8_t>();
  }
  std::memset(file + at.tombstones, 0, at.fence - at.tombstones);  // the ranges set their bits in it
  base::FillLaterVector<std::uint64_t> block_at(key_count), edge_at(key_count);  // every key writes its own
  base::parallel_for(shapes.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
      write_range(edges, cuts[r], cuts[r + 1], shapes[r], split_limit, offset_bytes, at, file, block_at, edge_at);
  });
  shapes = {};
  base::store_le(file + at.offsets + key_count * offset_bytes, partner_bytes, offset_bytes);  // the sentinel
  const auto key_at = [&](std::uint64_t i) {
    return core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(file + at.keys + i * kIdSize, kIdSize));
  };
  if (fence) {
    std::uint8_t* f = file + at.fence;
    base::store_le(f, kFenceStride, 4);
    base::store_le(f + 4, fence_count, 4);
    for (std::uint64_t j = 0; j < fence_count; ++j) {
      std::uint8_t* entry = f + kFenceHeaderSize + j * kFenceEntrySize;
      std::memcpy(entry, file + at.keys + j * kFenceStride * kIdSize, kIdSize);
      base::store_le(entry + kIdSize, j * kFenceStride * kIdSize, 8);
    }
  }

  std::uint32_t flags = 0;
  if (!encoded.empty()) flags |= kFlagPropertyStreams;
  if (tombstone_count > 0) flags |= kFlagTombstones;
  if (hub) flags |= kFlagHubKeys;
  if (direction == EdgeDirection::Inverse) flags |= kFlagInverse;
  {
    base::LeWriter head;
    head.bytes(kEdgeHeaderMagic);
    head.u8(kEdgeFormatMajor);
    head.u8(kEdgeFormatMinor);
    head.u16(kEdgeHeaderSize);
    head.u32(flags);
    append_name_hash(head, edge_type);
    append_name_hash(head, src_label);
    append_name_hash(head, dst_label);
    std::memcpy(file, head.buffer().data(), head.size());
  }

  // The section table: every section's place, length and hash, hashed side by side.
  struct Placed {
    std::uint16_t kind;
    std::string_view name;
    std::uint8_t codec;
    std::size_t offset;
    std::size_t length;
    std::uint64_t hash = 0;
  };
  std::vector<Placed> placed;
  placed.push_back({kSectionKeys, "", kCodecRaw, at.keys, at.offsets - at.keys});
  placed.push_back({kSectionOffsets, "", kCodecRaw, at.offsets, at.partners - at.offsets});
  placed.push_back({kSectionPartners, "", kCodecRaw, at.partners, at.lsns - at.partners});
  placed.push_back({kSectionLsns, "", kCodecRaw, at.lsns, at.tombstones - at.lsns});
  if (tombstone_count > 0) placed.push_back({kSectionTombstones, "", kCodecRaw, at.tombstones, at.fence - at.tombstones});
  std::size_t next = at.fence;
  if (fence) {
    const std::size_t length = kFenceHeaderSize + kFenceEntrySize * fence_count;
    placed.push_back({kSectionFenceIndex, "", kCodecRaw, next, length});
    next += length;
  }
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    placed.push_back({kSectionPropertyStream, encoded[i].first, encoded[i].second.codec, next, stream_bytes[i].size()});
    next += stream_bytes[i].size();
  }
  // Last, once every byte before it is final: the chunk hashes that let a ranged read check what it reads.
  covered.clear();
  for (const Placed& p : placed) covered.push_back({p.offset, p.length});
  write_chunk_hashes(file, covered, std::span<std::uint8_t>(file + chunks_at, chunks_length));
  placed.push_back({kSectionChunkHashes, "", kCodecRaw, chunks_at, chunks_length});
  base::parallel_for(placed.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
      placed[i].hash = base::xxh3_64(std::span<const std::uint8_t>(file + placed[i].offset, placed[i].length));
  });

  base::LeWriter out;
  for (const Placed& e : placed) {
    out.u16(e.kind);
    out.u64(e.offset);
    out.u64(e.length);
    out.u8(e.codec);
    out.u8(0);
    out.u64(e.hash);
    out.u8(static_cast<std::uint8_t>(e.name.size()));
    out.bytes(e.name);
  }
  const core::NodeId no_key{};
  const core::NodeId min_key = key_count ? key_at(0) : no_key;
  const core::NodeId max_key = key_count ? key_at(key_count - 1) : no_key;
  const std::uint64_t table_min_lsn = n ? min_lsn : 0;
  out.u32(static_cast<std::uint32_t>(placed.size()));
  out.u64(key_count);
  out.u64(n);
  out.u8(offsets_bits(*width));
  out.bytes(min_key.bytes());
  out.bytes(max_key.bytes());
  out.u64(table_min_lsn);
  out.u64(max_lsn);
  out.u64(0);  // schema_version_min
  out.u64(0);  // schema_version_max
  const std::uint64_t footer_hash = base::xxh3_64(out.buffer());
  out.u64(footer_hash);
  out.u32(static_cast<std::uint32_t>(out.size() + 4 + kEdgeTrailerMagic.size()));
  out.bytes(kEdgeTrailerMagic);
  if (out.size() != footer_size) return edge_invariant("edge table footer size differs from its measure");
  std::memcpy(file + footer_at, out.buffer().data(), out.size());

  EdgeSstWriteResult result;
  result.bytes = base::Bytes::borrow(storage, file, file_size);
  result.key_count = key_count;
  result.edge_count = n;
  result.tombstone_count = tombstone_count;
  result.min_key = min_key;
  result.max_key = max_key;
  result.min_lsn = table_min_lsn;
  result.max_lsn = max_lsn;
  result.degree_histogram = histogram;
  result.direction = direction;
  result.lsns_at = at.lsns;
  if (tombstone_count > 0) result.tombstones_at = at.tombstones;
  if (result.bytes.size() >= kEdgeBloomMinFileBytes) {
    SplitBlockBloom bloom = SplitBlockBloom::create(std::max<std::uint64_t>(key_count, 1));
    bloom.insert_packed(std::span<const std::uint8_t>(file + at.keys, key_count * kIdSize));
    result.bloom = std::move(bloom);
  }
  if (n > kStreamFrameRows) {
    EdgeIndexSidecar index;
    index.table_size = result.bytes.size();
    index.footer_hash = footer_hash;
    index.key_count = key_count;
    index.edge_count = n;
    std::uint64_t last_mark_block = 0;
    for (std::uint64_t i = 0; i < key_count; ++i) {
      if (i % kEdgeIndexKeyStride == 0 || block_at[i] - last_mark_block >= kEdgeIndexMarkBytes) {
        index.mark_keys.push_back(i);
        index.mark_edges.push_back(edge_at[i]);
        index.mark_blocks.push_back(block_at[i]);
        last_mark_block = block_at[i];
      }
    }
    for (std::size_t s = 0; s < encoded.size(); ++s) {
      const auto& [name, stream] = encoded[s];
      const std::span<const std::uint8_t> bytes = stream_bytes[s];
      if (stream.frame_starts.empty()) continue;
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> head, property_stream_head(name));
      StreamFrames frames{name, std::move(head), kStreamFrameRows, bytes.size(), stream.frame_starts, {}};
      for (std::size_t i = 0; i < frames.starts.size(); ++i) {
        const std::uint64_t end = i + 1 < frames.starts.size() ? frames.starts[i + 1] : bytes.size();
        frames.hashes.push_back(base::xxh3_64(bytes.subspan(frames.starts[i], end - frames.starts[i])));
      }
      index.streams.push_back(std::move(frames));
    }
    result.edge_index = base::Bytes::from_vector(encode_edge_index(index));
  }
  return result;
}

}  // namespace

namespace detail {
void set_edge_table_key_ranges_for_test(std::size_t ranges) { forced_key_ranges.store(ranges); }
}  // namespace detail

EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              std::span<const EdgeSstRecord> records, EdgeDirection direction) {
  const std::size_t declared_count = declaration ? declaration->properties_.size() : 0;
  // A malformed record fails the write as a walk in order meets it: its slot count, then its place.
  std::optional<core::NodeId> open_key, prev_partner;
  for (const EdgeSstRecord& r : records) {
    if (r.declared.size() != declared_count) {
      return edge_invariant(fmt::format("edge SST record carries {} declared properties; writer expects {} (edge_type {})",
                                        r.declared.size(), declared_count, edge_type));
    }
    KORVEL_TRY(check_order(r.key_id, r.partner, open_key, prev_partner));
    open_key = r.key_id;
    prev_partner = r.partner;
  }
  return write_table(edge_type, declaration, RecordEdges{records}, direction);
}

namespace {

// The overflow stream and one per declared property: anything else is refused as a record with
// the wrong slot count would be.
EdgeResult<void> check_stream_count(std::string_view edge_type, const std::optional<core::EdgeTypeDef>& declaration,
                                    std::size_t streams) {
  const std::size_t declared_count = declaration ? declaration->properties_.size() : 0;
  if (streams != declared_count + 1) {
    return edge_invariant(fmt::format("edge SST record carries {} declared properties; writer expects {} (edge_type {})",
                                      streams - std::min<std::size_t>(streams, 1), declared_count, edge_type));
  }
  return {};
}

}  // namespace

EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                              EdgeDirection direction) {
  KORVEL_TRY(check_stream_count(edge_type, declaration, edges.values.size()));
  return write_table(edge_type, declaration, ColumnEdges{edges, order, direction == EdgeDirection::Inverse},
                     direction);
}

namespace {

// Every value column's stream, in the order `in_order` walks the edges.
template <class Edges>
EdgeStreams encode_streams_in(const EdgeWriteColumns& edges, const Edges& in_order) {
  EdgeStreams streams(edges.values.size());
  base::parallel_for(streams.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) streams[s] = encode_stream(in_order, s, edges.values[s].name());
  });
  return streams;
}

}  // namespace

EdgeStreams encode_edge_streams(const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                EdgeDirection direction) {
  return encode_streams_in(edges, ColumnEdges{edges, order, direction == EdgeDirection::Inverse});
}

EdgeStreams encode_edge_streams(const EdgeWriteColumns& edges, const InverseEdgeOrder& order) {
  return encode_streams_in(edges, GatheredInverseEdges{edges, order, nullptr, nullptr});
}

EdgeResult<EdgeSstWriteResult> write_inverse_edge_sst(std::string_view edge_type,
                                                      const std::optional<core::EdgeTypeDef>& declaration,
                                                      const EdgeWriteColumns& edges, const InverseEdgeOrder& order,
                                                      const EdgeSstWriteResult& forward, EdgeStreams streams) {
  KORVEL_TRY(check_stream_count(edge_type, declaration, streams.size()));
  if (order.lsn_base)
    return write_table(edge_type, declaration, GatheredInverseEdges{edges, order, nullptr, nullptr},
                       EdgeDirection::Inverse, &streams);
  const std::uint8_t* const file = forward.bytes.data();
  const GatheredInverseEdges in_order{edges, order, file + forward.lsns_at,
                                      forward.tombstones_at ? file + *forward.tombstones_at : nullptr};
  return write_table(edge_type, declaration, in_order, EdgeDirection::Inverse, &streams);
}

bool take_forward_lsns(InverseEdgeOrder& order, const EdgeSstWriteResult& forward) {
  if (order.lsn_base || forward.tombstone_count != 0 || forward.edge_count != order.size() ||
      forward.max_lsn - forward.min_lsn > std::numeric_limits<std::uint32_t>::max())
    return false;
  const std::uint8_t* const lsns = forward.bytes.data() + forward.lsns_at;
  const std::uint64_t least = forward.min_lsn;
  base::parallel_for(order.size(), kMinRangeEdges, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      if (q + kPrefetchDistance < end)
        __builtin_prefetch(lsns + 8 * InverseEdgeOrder::position(order.edges[q + kPrefetchDistance]));
      std::uint64_t& edge = order.edges[q];
      std::uint64_t lsn;
      std::memcpy(&lsn, lsns + 8 * InverseEdgeOrder::position(edge), 8);
      if constexpr (std::endian::native != std::endian::little) lsn = std::byteswap(lsn);
      edge = (edge & ~std::uint64_t{0xFFFFFFFFu}) | (lsn - least);
    }
  });
  order.lsn_base = least;
  return true;
}

EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                              EdgeDirection direction, EdgeStreams streams) {
  KORVEL_TRY(check_stream_count(edge_type, declaration, streams.size()));
  return write_table(edge_type, declaration, ColumnEdges{edges, order, direction == EdgeDirection::Inverse},
                     direction, &streams);
}

}  // namespace korvel::table
