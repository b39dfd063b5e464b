#include "korvel/table/edge_table_writer.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "korvel/base/blake3.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/fence_index.h"
#include "korvel/table/partner_block.h"
#include "korvel/table/prop_stream_parts.h"

namespace korvel::table {
namespace {

constexpr char kUndeclaredLabel[] = "_";

// Ids in byte order as two big-endian words: a comparison per edge costs no call into memcmp.
std::strong_ordering compare_ids(const core::NodeId& a, const core::NodeId& b) {
  const auto word = [](const core::NodeId& id, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, id.bytes().data() + at, sizeof w);
    return std::byteswap(w);
  };
  if (const auto high = word(a, 0) <=> word(b, 0); high != 0) return high;
  return word(a, 8) <=> word(b, 8);
}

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
  const core::NodeId& key(std::size_t p) const { return inverse ? columns.ends[at(p)].dst : columns.ends[at(p)].src; }
  const core::NodeId& partner(std::size_t p) const {
    return inverse ? columns.ends[at(p)].src : columns.ends[at(p)].dst;
  }
  std::uint64_t lsn(std::size_t p) const { return columns.ends[at(p)].lsn; }
  bool tombstone(std::size_t p) const { return columns.ends[at(p)].tombstone; }
  std::optional<std::string_view> value(std::size_t stream, std::size_t p) const {
    return columns.values[stream].at(at(p));
  }
  // An order other than the columns' own reads them at random: ask for an edge well before it is
  // needed. Nothing is read past the last edge.
  void prefetch(std::size_t p) const {
    if (!order.empty() && p < order.size()) __builtin_prefetch(&columns.ends[order[p]]);
  }
  void prefetch_value(std::size_t stream, std::size_t p) const {
    if (!order.empty() && p < order.size()) columns.values[stream].prefetch(order[p]);
  }
};

// How far ahead of the edge being written the next ones are asked for.
constexpr std::size_t kPrefetchDistance = 16;

template <class Edges>
std::uint64_t count_distinct_keys(const Edges& edges) {
  std::uint64_t k = 1;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    edges.prefetch(i + kPrefetchDistance);
    if (compare_ids(edges.key(i), edges.key(i - 1)) != 0) ++k;
  }
  return k;
}

void append_name_hash(base::LeWriter& w, std::string_view name) {
  const base::Blake3Digest digest = base::blake3(name);
  w.bytes(std::span<const std::uint8_t>(digest.data(), kEdgeNameHashSize));
}

// The sections of the table as they are built, one record at a time.
class SectionBuilder {
 public:
  explicit SectionBuilder(std::uint64_t distinct_keys)
      : split_limit_(partner_split_limit(distinct_keys)), bloom_(SplitBlockBloom::create(distinct_keys)) {}

  // Sizes every section up front: growing them would copy each one several times over.
  void reserve(std::uint64_t distinct_keys, std::uint64_t edges) {
    keys_.reserve(distinct_keys * core::NodeId{}.bytes().size());
    offsets_.reserve(distinct_keys + 1);
    lsns_.reserve(edges * sizeof(std::uint64_t));
    tombstones_.reserve(edges / 8 + 1);
    key_list_.reserve(distinct_keys);
  }

  void add(const core::NodeId& key, const core::NodeId& partner, std::uint64_t lsn, bool tombstone) {
    if (!open_key_ || compare_ids(key, *open_key_) != 0) {
      close_key();
      open_key_ = key;
      bloom_.insert(key.bytes());
    }
    open_partners_.push_back(partner);
    lsns_.u64(lsn);
    if (edge_count_ % 8 == 0) tombstones_.push_back(0);
    if (tombstone) {
      tombstones_.back() |= static_cast<std::uint8_t>(1u << (edge_count_ % 8));
      ++tombstone_count_;
    }
    min_lsn_ = std::min(min_lsn_, lsn);
    max_lsn_ = std::max(max_lsn_, lsn);
    ++edge_count_;
  }

  void close_key() {
    if (!open_key_) return;
    const std::uint64_t n = open_partners_.size();
    if (key_list_.size() % kEdgeIndexKeyStride == 0 || partners_.size() - last_mark_block_ >= kEdgeIndexMarkBytes) {
      mark_keys_.push_back(key_list_.size());
      mark_edges_.push_back(edge_count_ - n);
      mark_blocks_.push_back(partners_.size());
      last_mark_block_ = partners_.size();
    }
    offsets_.push_back(partners_.size());
    append_partner_block(partners_, open_partners_, split_limit_);
    if (n > split_limit_) hub_ = true;
    histogram_.add_key(n);
    keys_.bytes(open_key_->bytes());
    key_list_.push_back(*open_key_);
    open_partners_.clear();
    open_key_.reset();
  }

  std::uint64_t split_limit_;
  SplitBlockBloom bloom_;
  std::optional<core::NodeId> open_key_;
  std::vector<core::NodeId> open_partners_;
  base::LeWriter keys_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint8_t> partners_;
  base::LeWriter lsns_;
  std::vector<std::uint8_t> tombstones_;
  std::vector<core::NodeId> key_list_;
  std::vector<std::uint64_t> mark_keys_;  // the edge-index side-car's marks
  std::vector<std::uint64_t> mark_edges_;
  std::vector<std::uint64_t> mark_blocks_;
  std::uint64_t last_mark_block_ = 0;
  std::uint64_t edge_count_ = 0;
  std::uint64_t tombstone_count_ = 0;
  std::uint64_t min_lsn_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_lsn_ = 0;
  core::DegreeHistogram histogram_;
  bool hub_ = false;
};

EdgeResult<void> check_order(const core::NodeId& key, const core::NodeId& partner,
                             const std::optional<core::NodeId>& open_key, const std::optional<core::NodeId>& prev_partner) {
  const std::strong_ordering to_open = open_key ? compare_ids(key, *open_key) : std::strong_ordering::greater;
  if (to_open < 0) {
    return edge_invariant("edge SST records must be sorted by key_id ascending");
  }
  if (to_open == 0 && prev_partner && compare_ids(*prev_partner, partner) >= 0) {
    return edge_invariant("edge SST partners within a key must be sorted ascending and unique");
  }
  return {};
}

std::vector<std::uint8_t> encode_offsets(std::span<const std::uint64_t> values, OffsetsWidth width) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * offsets_bytes(width));
  for (std::uint64_t v : values) {
    for (std::size_t i = 0; i < offsets_bytes(width); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Appends sections to the output and remembers their table entries.
class FileAssembler {
 public:
  // `expected_size` is what the whole file will take: the bytes are built in place, without the
  // slack of a growing buffer, and every table of a flush waits in memory for the uploads.
  explicit FileAssembler(std::size_t expected_size) {
    std::vector<std::uint8_t> buf;
    buf.reserve(expected_size);
    out_ = base::LeWriter(std::move(buf));
  }
  void push_section(std::uint16_t kind, std::string name, std::uint8_t codec, std::span<const std::uint8_t> bytes) {
    entries_.push_back(SectionEntry{kind, out_.size(), bytes.size(), codec, base::xxh3_64(bytes), std::move(name)});
    out_.bytes(bytes);
  }
  base::LeWriter& out() { return out_; }
  const std::vector<SectionEntry>& entries() const { return entries_; }

 private:
  base::LeWriter out_;
  std::vector<SectionEntry> entries_;
};

// Edge tables below this many edges are built on the calling thread alone.
constexpr std::size_t kParallelEdgeTableMin = 4096;

// Builds the key, partner, LSN and tombstone sections and the key statistics in one pass.
template <class Edges>
EdgeResult<void> build_sections(const Edges& edges, SectionBuilder& sections) {
  std::optional<core::NodeId> prev_partner;
  for (std::size_t p = 0; p < edges.size(); ++p) {
    edges.prefetch(p + kPrefetchDistance);
    const core::NodeId& key = edges.key(p);
    const core::NodeId& partner = edges.partner(p);
    KORVEL_TRY(check_order(key, partner, sections.open_key_, prev_partner));
    sections.add(key, partner, edges.lsn(p), edges.tombstone(p));
    prev_partner = partner;
  }
  sections.close_key();
  return {};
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

template <class Edges>
EdgeResult<EdgeSstWriteResult> write_table(std::string_view edge_type, const std::optional<core::EdgeTypeDef>& declaration,
                                           const Edges& edges, EdgeDirection direction) {
  const std::string_view src_label = declaration ? std::string_view(declaration->src_label_) : kUndeclaredLabel;
  const std::string_view dst_label = declaration ? std::string_view(declaration->dst_label_) : kUndeclaredLabel;
  const std::size_t declared_count = declaration ? declaration->properties_.size() : 0;

  const std::uint64_t distinct_keys = count_distinct_keys(edges);
  SectionBuilder sections(distinct_keys);
  sections.reserve(distinct_keys, edges.size());
  std::vector<std::string> streams;
  streams.reserve(declared_count + 1);
  streams.emplace_back(kOverflowStreamName);
  for (std::size_t i = 0; i < declared_count; ++i) streams.push_back(declaration->properties_[i].name_);

  // The sections and each property stream read the edges on their own and share nothing, so they
  // are built side by side; errors are reported sections first, then streams in order.
  EdgeResult<void> sections_built;
  std::vector<EdgeResult<std::optional<EncodedPropertyStream>>> streams_built(streams.size());
  const auto build = [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      if (task == 0) {
        sections_built = build_sections(edges, sections);
      } else {
        streams_built[task - 1] = encode_stream(edges, task - 1, streams[task - 1]);
      }
    }
  };
  if (edges.size() < kParallelEdgeTableMin) {
    build(0, streams.size() + 1);
  } else {
    base::parallel_for(streams.size() + 1, 1, build);
  }
  KORVEL_TRY(std::move(sections_built));

  sections.offsets_.push_back(sections.partners_.size());
  const std::uint64_t sentinel = sections.offsets_.back();
  const std::optional<OffsetsWidth> width = offsets_width_for(sentinel);
  if (!width) return edge_invariant(fmt::format("offset value {} exceeds 2^48; format v1 only supports W48", sentinel));
  const std::vector<std::uint8_t> offsets = encode_offsets(sections.offsets_, *width);

  const std::uint64_t key_count = sections.key_list_.size();
  const std::uint64_t edge_count = sections.edge_count_;
  std::optional<std::vector<std::uint8_t>> fence;
  if (key_count > kFenceThreshold) fence = build_fence_index(sections.key_list_);

  std::vector<std::pair<std::string, EncodedPropertyStream>> encoded;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<EncodedPropertyStream> e, std::move(streams_built[i]));
    if (e) encoded.emplace_back(streams[i], std::move(*e));
  }
  streams.clear();

  std::uint32_t flags = 0;
  if (!encoded.empty()) flags |= kFlagPropertyStreams;
  if (sections.tombstone_count_ > 0) flags |= kFlagTombstones;
  if (sections.hub_) flags |= kFlagHubKeys;
  if (direction == EdgeDirection::Inverse) flags |= kFlagInverse;

  std::size_t section_bytes = sections.keys_.size() + offsets.size() + sections.partners_.size() +
                              sections.lsns_.size() + sections.tombstones_.size() + (fence ? fence->size() : 0);
  for (const auto& [name, stream] : encoded) section_bytes += stream.bytes.size();
  const std::size_t section_count = 6 + encoded.size();
  // Footer: per section at most 29 bytes and a name of at most 255, then the fixed tail.
  const std::size_t footer_bound = section_count * (29 + kMaxSectionNameLen) + 256;
  FileAssembler file(kEdgeHeaderSize + section_bytes + footer_bound);
  base::LeWriter& out = file.out();
  out.bytes(kEdgeHeaderMagic);
  out.u8(kEdgeFormatMajor);
  out.u8(kEdgeFormatMinor);
  out.u16(kEdgeHeaderSize);
  out.u32(flags);
  append_name_hash(out, edge_type);
  append_name_hash(out, src_label);
  append_name_hash(out, dst_label);

  file.push_section(kSectionKeys, "", kCodecRaw, sections.keys_.buffer());
  file.push_section(kSectionOffsets, "", kCodecRaw, offsets);
  file.push_section(kSectionPartners, "", kCodecRaw, sections.partners_);
  file.push_section(kSectionLsns, "", kCodecRaw, sections.lsns_.buffer());
  if (sections.tombstone_count_ > 0) file.push_section(kSectionTombstones, "", kCodecRaw, sections.tombstones_);
  if (fence) file.push_section(kSectionFenceIndex, "", kCodecRaw, *fence);
  for (auto& [name, stream] : encoded) file.push_section(kSectionPropertyStream, name, stream.codec, stream.bytes);

  const std::size_t footer_start = out.size();
  for (const SectionEntry& e : file.entries()) {
    if (e.name.size() > kMaxSectionNameLen) {
      return edge_invariant(fmt::format("section name '{}' exceeds 255 bytes", e.name));
    }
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
  const core::NodeId& min_key = key_count ? sections.key_list_.front() : no_key;
  const core::NodeId& max_key = key_count ? sections.key_list_.back() : no_key;
  const std::uint64_t min_lsn = edge_count ? sections.min_lsn_ : 0;
  const std::uint64_t max_lsn = sections.max_lsn_;
  out.u32(static_cast<std::uint32_t>(file.entries().size()));
  out.u64(key_count);
  out.u64(edge_count);
  out.u8(offsets_bits(*width));
  out.bytes(min_key.bytes());
  out.bytes(max_key.bytes());
  out.u64(min_lsn);
  out.u64(max_lsn);
  out.u64(0);  // schema_version_min
  out.u64(0);  // schema_version_max

  const auto footer_body = std::span(out.buffer()).subspan(footer_start);
  const std::uint64_t footer_hash = base::xxh3_64(footer_body);
  out.u64(footer_hash);
  out.u32(static_cast<std::uint32_t>(out.size() + 4 + kEdgeTrailerMagic.size() - footer_start));
  out.bytes(kEdgeTrailerMagic);

  EdgeSstWriteResult result;
  result.bytes = base::Bytes::from_vector(out.take());
  result.key_count = key_count;
  result.edge_count = edge_count;
  result.tombstone_count = sections.tombstone_count_;
  result.min_key = min_key;
  result.max_key = max_key;
  result.min_lsn = min_lsn;
  result.max_lsn = max_lsn;
  result.degree_histogram = sections.histogram_;
  result.direction = direction;
  if (result.bytes.size() >= kEdgeBloomMinFileBytes) result.bloom = std::move(sections.bloom_);
  if (edge_count > kStreamFrameRows) {
    EdgeIndexSidecar index;
    index.table_size = result.bytes.size();
    index.footer_hash = footer_hash;
    index.key_count = key_count;
    index.edge_count = edge_count;
    index.mark_keys = std::move(sections.mark_keys_);
    index.mark_edges = std::move(sections.mark_edges_);
    index.mark_blocks = std::move(sections.mark_blocks_);
    for (const auto& [name, stream] : encoded) {
      if (stream.frame_starts.empty()) continue;
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> head, property_stream_head(name));
      StreamFrames frames{name, std::move(head), kStreamFrameRows, stream.bytes.size(), stream.frame_starts, {}};
      for (std::size_t i = 0; i < frames.starts.size(); ++i) {
        const std::uint64_t end = i + 1 < frames.starts.size() ? frames.starts[i + 1] : stream.bytes.size();
        frames.hashes.push_back(base::xxh3_64(std::span(stream.bytes).subspan(frames.starts[i], end - frames.starts[i])));
      }
      index.streams.push_back(std::move(frames));
    }
    result.edge_index = base::Bytes::from_vector(encode_edge_index(index));
  }
  return result;
}

}  // namespace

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

EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                              EdgeDirection direction) {
  const std::size_t declared_count = declaration ? declaration->properties_.size() : 0;
  if (edges.values.size() != declared_count + 1) {
    return edge_invariant(fmt::format("edge SST record carries {} declared properties; writer expects {} (edge_type {})",
                                      edges.values.size() - std::min<std::size_t>(edges.values.size(), 1),
                                      declared_count, edge_type));
  }
  return write_table(edge_type, declaration, ColumnEdges{edges, order, direction == EdgeDirection::Inverse},
                     direction);
}

}  // namespace korvel::table
