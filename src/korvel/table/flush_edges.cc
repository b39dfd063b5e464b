#include "korvel/table/flush_edges.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <mutex>
#include <string>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/table/bloom.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {
namespace {

// How many edges ahead of the one being decoded its payload text is asked for.
constexpr std::size_t kPayloadPrefetch = 8;

// Below this an inverse table's records are sorted in one piece.
constexpr std::size_t kParallelInvertMin = 1 << 16;
// Edges per range when a large set is spread over buckets side by side.
constexpr std::size_t kRangeEdges = 1 << 16;

// A node id as two big-endian halves, which order like its bytes. Nothing to construct, so that
// lists of elements holding one can be sized without being zeroed.
struct KeyBits {
  std::uint64_t first, second;
  friend auto operator<=>(const KeyBits&, const KeyBits&) = default;
};
KeyBits key_bits(const core::NodeId& id) { return {id.big_endian_half(0), id.big_endian_half(8)}; }

// One range of edges being decoded: its chunk of every stream and the scratch space reused from
// one edge to the next.
struct ChunkFill {
  std::vector<EdgeValueColumn::Chunk*> streams;  // overflow first, then the declared ones
  std::vector<std::optional<std::string>> slots;
  std::string overflow_text;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // names and value texts
  std::vector<std::optional<std::string_view>> plain_slots;
};

// Payloads longer than this always take the full decode.
constexpr std::size_t kPlainRecordMax = 4096;

// Reads a name or string without escapes: printable ASCII other than '"' and '\\', which the
// writer copies as it is.
bool scan_plain_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return false;
}

// Reads a whole number of at most `digits` digits without a leading zero, after a '-' when
// `sign`: what the writer gives back digit for digit (every such number fits 63 bits).
bool scan_plain_integer(std::string_view text, std::size_t& at, bool sign, std::size_t digits) {
  const bool negative = sign && at < text.size() && text[at] == '-';
  if (negative) ++at;
  const std::size_t first = at;
  while (at < text.size() && at - first < digits + 1 && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t n = at - first;
  if (n == 0 || n > digits) return false;
  if (text[first] == '0') return n == 1 && !negative;  // "-0" would come back as 0
  return true;
}

// A payload in the very shape EdgeWriteRecord::append_json writes, with plain names in ascending
// order and values that are null, booleans, plain strings or whole numbers: the names and value
// texts into `pairs`, each exactly the text its decoded value would be written as, and the whole
// property object's text. Any other payload (escapes, floats, tagged values, another layout) is
// left to the full decode, which reads it, or fails on it, as before.
std::optional<std::string_view> scan_plain_record(std::string_view text,
                                                  std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  constexpr std::string_view kHead = "{\"properties\":{";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  pairs.clear();
  if (text.size() > kPlainRecordMax || !text.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  if (at < text.size() && text[at] != '}') {
    while (true) {
      const std::size_t name_at = at;
      if (!scan_plain_string(text, at)) return std::nullopt;
      const std::string_view name = text.substr(name_at + 1, at - name_at - 2);
      if (!pairs.empty() && !(pairs.back().first < name)) return std::nullopt;
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      const std::size_t value_at = ++at;
      if (at >= text.size()) return std::nullopt;
      const char c = text[at];
      if (c == '"') {
        if (!scan_plain_string(text, at)) return std::nullopt;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scan_plain_integer(text, at, true, 18)) return std::nullopt;
      } else {
        bool word = false;
        for (const std::string_view w : {std::string_view("null"), std::string_view("true"), std::string_view("false")})
          if (text.substr(at).starts_with(w)) {
            at += w.size();
            word = true;
            break;
          }
        if (!word) return std::nullopt;
      }
      pairs.emplace_back(name, text.substr(value_at, at - value_at));
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      break;
    }
  }
  if (at >= text.size() || text[at] != '}') return std::nullopt;
  const std::string_view object = text.substr(kHead.size() - 1, at + 1 - (kHead.size() - 1));
  ++at;
  if (text.substr(at, kVersion.size()) != kVersion) return std::nullopt;
  at += kVersion.size();
  if (!scan_plain_integer(text, at, false, 19)) return std::nullopt;
  if (at + 1 != text.size() || text[at] != '}') return std::nullopt;
  return object;
}

// append_upsert for a payload scan_plain_record reads, with the same values, without decoding
// it; false (having appended nothing) for any other.
bool append_plain(std::string_view payload, std::span<const core::PropertyDefRepr> declared, ChunkFill& fill) {
  const std::optional<std::string_view> object = scan_plain_record(payload, fill.pairs);
  if (!object) return false;
  if (declared.empty()) {
    // The property object is the overflow object as the writer would give it.
    fill.streams[0]->append_held(fill.pairs.empty() ? std::nullopt : object);
    return true;
  }
  fill.plain_slots.assign(declared.size(), std::nullopt);
  fill.overflow_text.clear();
  for (const auto& [name, value] : fill.pairs) {
    auto slot = std::ranges::find(declared, name, &core::PropertyDefRepr::name_);
    if (slot != declared.end()) {
      fill.plain_slots[static_cast<std::size_t>(slot - declared.begin())] = value;
      continue;
    }
    fill.overflow_text += fill.overflow_text.empty() ? "{\"" : ",\"";
    fill.overflow_text += name;
    fill.overflow_text += "\":";
    fill.overflow_text += value;
  }
  if (fill.overflow_text.empty()) {
    fill.streams[0]->append(std::nullopt);
  } else {
    fill.overflow_text += '}';
    fill.streams[0]->append(fill.overflow_text);
  }
  for (std::size_t i = 0; i < declared.size(); ++i) fill.streams[i + 1]->append_held(fill.plain_slots[i]);
  return true;
}

core::StorageResult<void> append_upsert(const base::Bytes& payload, std::span<const core::PropertyDefRepr> declared,
                                        ChunkFill& fill) {
  auto record = core::EdgeWriteRecord::from_json(payload.view());
  if (!record) return std::unexpected(core::StorageError(std::move(record).error()));

  for (auto& slot : fill.slots) slot.reset();
  // An undeclared type's properties all overflow: the decoded map is the overflow object as it is.
  core::PropertyMap overflow;
  if (declared.empty()) overflow.swap(record->properties_);
  for (auto& [name, value] : record->properties_) {
    auto slot = std::ranges::find(declared, name, &core::PropertyDefRepr::name_);
    if (slot == declared.end()) {
      overflow.emplace(name, std::move(value));
      continue;
    }
    // A decoded value always encodes: JSON cannot carry what the writer would refuse.
    std::string& text = fill.slots[static_cast<std::size_t>(slot - declared.begin())].emplace();
    core::property_value_to_json(value, text);
  }
  if (overflow.empty()) {
    fill.streams[0]->append(std::nullopt);
  } else {
    fill.overflow_text.clear();
    if (auto written = core::property_map_to_json_checked(overflow, 0, fill.overflow_text); !written)
      return std::unexpected(core::StorageError::invariant(
          fmt::format("edge overflow encode: {}", core::StorageError(written.error()).display())));
    fill.streams[0]->append(fill.overflow_text);
  }
  for (std::size_t i = 0; i < declared.size(); ++i)
    fill.streams[i + 1]->append(fill.slots[i] ? std::optional<std::string_view>(*fill.slots[i]) : std::nullopt);
  return {};
}

}  // namespace

core::StorageResult<FlushEdges> build_edge_columns(const core::Schema& schema, std::string_view edge_type,
                                                   std::span<const MemtableEdgeEntry> entries) {
  FlushEdges out;
  if (auto def = schema.edge_types_.find(edge_type); def != schema.edge_types_.end()) out.declaration = def->second;
  const std::span<const core::PropertyDefRepr> declared =
      out.declaration ? std::span<const core::PropertyDefRepr>(out.declaration->properties_)
                      : std::span<const core::PropertyDefRepr>();

  const std::size_t n = entries.size();
  EdgeWriteColumns& columns = out.columns;
  columns.ends = entries;
  columns.values.emplace_back(kOverflowStreamName);
  for (const auto& def : declared) columns.values.emplace_back(def.name_);
  const std::size_t chunk_count = (n + kEdgeColumnChunk - 1) / kEdgeColumnChunk;
  for (EdgeValueColumn& column : columns.values) column.chunks().resize(chunk_count);

  // Edges are independent of one another, so ranges of them are decoded side by side, each into
  // its own chunks; the error is the one of the first entry that fails, as a walk in order would
  // meet it.
  std::mutex mu;
  std::size_t failed_at = n;
  std::optional<core::StorageError> failure;
  base::parallel_for(n, kEdgeColumnChunk, [&](std::size_t begin, std::size_t end) {
    ChunkFill fill;
    fill.slots.resize(declared.size());
    for (EdgeValueColumn& column : columns.values) {
      EdgeValueColumn::Chunk& chunk = column.chunks()[begin / kEdgeColumnChunk];
      chunk.reserve(end - begin);
      fill.streams.push_back(&chunk);
    }
    for (std::size_t i = begin; i < end; ++i) {
      // Each payload lies somewhere in the memtable's heap: ask for the operation, then for its
      // text, well before they are read.
      if (i + 2 * kPayloadPrefetch < end) __builtin_prefetch(entries[i + 2 * kPayloadPrefetch].entry);
      if (i + kPayloadPrefetch < end)
        if (const base::Bytes* ahead = entries[i + kPayloadPrefetch].op().payload()) __builtin_prefetch(ahead->data());
      const base::Bytes* payload = entries[i].op().payload();
      if (!payload) {
        for (EdgeValueColumn::Chunk* chunk : fill.streams) chunk->append(std::nullopt);
        continue;
      }
      if (append_plain(payload->view(), declared, fill)) continue;
      if (auto appended = append_upsert(*payload, declared, fill); !appended) {
        std::lock_guard lock(mu);
        if (i < failed_at) {
          failed_at = i;
          failure = std::move(appended.error());
        }
        return;
      }
    }
    for (EdgeValueColumn::Chunk* chunk : fill.streams) chunk->seal();
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

namespace {

// Sorts one element per edge, made by `make(i, key)` from the edge at forward position i and its
// destination's key bits, by (key, forward position). First `survey(i)` sees every edge, as the
// first walk over them does, then `surveyed()` is called once, then the elements are made. Both
// walks call in ascending i within each range of kRangeEdges edges, ranges side by side. Returns
// the elements in order, with where each of `start`'s buckets of them begins (one bucket for a
// small set).
template <class Keyed, class Survey, class Surveyed, class Make>
base::FillLaterVector<Keyed> sort_by_destination(std::span<const MemtableEdgeEntry> entries, std::vector<std::size_t>& start,
                                       Survey&& survey, Surveyed&& surveyed, Make&& make) {
  const std::size_t n = entries.size();
  if (n < kParallelInvertMin) {
    for (std::size_t i = 0; i < n; ++i) survey(i);
    surveyed();
    base::FillLaterVector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = make(i, key_bits(entries[i].dst()));
    std::sort(keyed.begin(), keyed.end());
    start = {0, n};
    return keyed;
  }

  // A large set is spread by the 8 key bits that follow what every key shares into up to 256
  // buckets lying in key order, each range of edges scattering its own share side by side; the
  // buckets are then sorted side by side.
  const std::size_t ranges = (n + kRangeEdges - 1) / kRangeEdges;
  std::vector<std::pair<KeyBits, KeyBits>> bounds(ranges, {{~0ULL, ~0ULL}, {0, 0}});
  base::parallel_for(n, kRangeEdges, [&](std::size_t begin, std::size_t end) {
    auto& [lowest, highest] = bounds[begin / kRangeEdges];
    for (std::size_t i = begin; i < end; ++i) {
      survey(i);
      const KeyBits k = key_bits(entries[i].dst());
      lowest = std::min(lowest, k);
      highest = std::max(highest, k);
    }
  });
  surveyed();
  KeyBits lowest{~0ULL, ~0ULL}, highest{0, 0};
  for (const auto& [low, high] : bounds) {
    lowest = std::min(lowest, low);
    highest = std::max(highest, high);
  }
  // The bits every key shares are those lowest and highest share.
  const unsigned shared = lowest.first != highest.first
                              ? static_cast<unsigned>(std::countl_zero(lowest.first ^ highest.first))
                              : 64 + static_cast<unsigned>(std::countl_zero((lowest.second ^ highest.second) | 1));
  const unsigned shift = shared > 120 ? 0 : 120 - shared;  // the 8 bits below the shared ones
  const auto bucket_of = [shift](const KeyBits& key) {
    const std::uint64_t bits = shift >= 64 ? key.first >> (shift - 64)
                               : shift == 0 ? key.second
                                            : (key.second >> shift) | (key.first << (64 - shift));
    return static_cast<std::size_t>(bits & 0xFF);
  };
  std::vector<std::array<std::size_t, 256>> counts(ranges);
  base::parallel_for(n, kRangeEdges, [&](std::size_t begin, std::size_t end) {
    auto& c = counts[begin / kRangeEdges];
    c.fill(0);
    for (std::size_t i = begin; i < end; ++i) ++c[bucket_of(key_bits(entries[i].dst()))];
  });
  // Where each range's share of each bucket starts: buckets in order, ranges in order within one.
  start.assign(257, 0);
  {
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      start[b] = at;
      for (auto& c : counts) {
        const std::size_t here = c[b];
        c[b] = at;
        at += here;
      }
    }
    start[256] = at;
  }
  // Left unzeroed: the scatter writes every element, its pages touched by the ranges side by side.
  base::FillLaterVector<Keyed> keyed(n);
  base::parallel_for(n, kRangeEdges, [&](std::size_t begin, std::size_t end) {
    auto& next = counts[begin / kRangeEdges];
    for (std::size_t i = begin; i < end; ++i) {
      const KeyBits k = key_bits(entries[i].dst());
      keyed[next[bucket_of(k)]++] = make(i, k);
    }
  });
  base::parallel_for(256, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b)
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(start[b]),
                keyed.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
  });
  return keyed;
}

}  // namespace

std::vector<std::uint64_t> inverse_edge_order(std::span<const MemtableEdgeEntry> entries) {
  // Each edge as its inverse key and its forward position. Forward positions of one destination
  // follow their sources upwards, and (src, dst) pairs are distinct within one edge type, so
  // ordering by (key, position) is ordering by (dst, src), and any correct sort gives that order.
  struct Keyed {
    KeyBits key;
    std::uint64_t position;
    bool operator<(const Keyed& other) const {
      return key != other.key ? key < other.key : position < other.position;
    }
  };
  std::vector<std::size_t> start;
  const base::FillLaterVector<Keyed> keyed = sort_by_destination<Keyed>(
      entries, start, [](std::size_t) {}, [] {}, [](std::size_t i, const KeyBits& k) { return Keyed{k, i}; });
  std::vector<std::uint64_t> order(keyed.size());
  base::parallel_for(keyed.size(), kRangeEdges, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) order[q] = keyed[q].position;
  });
  return order;
}

InverseEdgeOrder inverse_edge_gather(std::span<const MemtableEdgeEntry> entries) {
  const std::size_t n = entries.size();
  InverseEdgeOrder out;
  // Each range of edges first counts the sources it starts (on the sort's first walk), so that
  // every edge then knows its source's number as the ranges scatter side by side.
  const std::size_t ranges = (n + kRangeEdges - 1) / kRangeEdges;
  std::vector<std::uint32_t> source_at(ranges + 1, 0);
  const auto starts_source = [&](std::size_t i) { return i == 0 || entries[i].src() != entries[i - 1].src(); };
  const auto count_source = [&](std::size_t i) { source_at[i / kRangeEdges + 1] += starts_source(i) ? 1 : 0; };
  // The number of the source last met by each range's walk: one before its first, which a range
  // continuing its predecessor's source does not start.
  std::vector<std::uint32_t> current(ranges);
  const auto number_sources = [&] {
    for (std::size_t r = 0; r < ranges; ++r) source_at[r + 1] += source_at[r];
    out.sources.resize(source_at[ranges]);
    for (std::size_t r = 0; r < ranges; ++r) current[r] = source_at[r] - 1;  // wraps for the first: it starts one
  };

  // As in inverse_edge_order: ordering by (key, position) is ordering by (dst, src).
  struct Keyed {
    KeyBits key;
    std::uint32_t position;
    std::uint32_t source;
    bool operator<(const Keyed& other) const {
      return key != other.key ? key < other.key : position < other.position;
    }
  };
  std::vector<std::size_t> start;
  base::FillLaterVector<Keyed> keyed =
      sort_by_destination<Keyed>(entries, start, count_source, number_sources, [&](std::size_t i, const KeyBits& k) {
        std::uint32_t& source = current[i / kRangeEdges];
        if (starts_source(i)) out.sources[++source] = entries[i].src();
        return Keyed{k, static_cast<std::uint32_t>(i), source};
      });
  current = {};

  // Each bucket counts its distinct keys, then fills its share of the order side by side.
  const std::size_t buckets = start.size() - 1;
  std::vector<std::uint32_t> key_at(buckets + 1, 0);
  const auto starts_key = [&](std::size_t b, std::size_t q) { return q == start[b] || keyed[q].key != keyed[q - 1].key; };
  base::parallel_for(buckets, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      std::uint32_t count = 0;
      for (std::size_t q = start[b]; q < start[b + 1]; ++q) count += starts_key(b, q) ? 1 : 0;
      key_at[b + 1] = count;
    }
  });
  for (std::size_t b = 0; b < buckets; ++b) key_at[b + 1] += key_at[b];
  // The buckets write every edge's slot, so the two lists go unzeroed.
  out.edges.resize(n);
  out.key_numbers.resize(n);
  out.keys.resize(key_at[buckets]);
  base::parallel_for(buckets, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      std::uint32_t key = key_at[b] - 1;  // wraps until the bucket's first key, which starts one
      for (std::size_t q = start[b]; q < start[b + 1]; ++q) {
        const Keyed& e = keyed[q];
        if (starts_key(b, q)) out.keys[++key] = entries[e.position].dst();
        out.edges[q] = e.position | static_cast<std::uint64_t>(e.source) << 32;
        out.key_numbers[q] = key;
      }
    }
  });
  return out;
}

core::StorageResult<FlushedTable> name_edge_sst_objects(const store::NamespacePaths& paths, std::string_view edge_type,
                                                        EdgeDirection direction, EdgeSstWriteResult result) {
  const base::Uuid id = base::Uuid::new_v7();
  const std::string_view kind = direction == EdgeDirection::Forward ? "edges-fwd" : "edges-inv";
  const std::string file_name = storage::edge_table_file_name(storage::table_id_text(id), kind, edge_type);

  KORVEL_ASSIGN_OR_RETURN(std::optional<BloomSidecar> bloom,
                          build_bloom_sidecar(paths.object_path(), id, kind, edge_type, result.bloom));

  FlushedTable table;
  core::SstDescriptor& d = table.descriptor;
  d.id_ = id;
  d.kind_ = direction == EdgeDirection::Forward ? core::SstKind::EdgesFwd : core::SstKind::EdgesInv;
  d.scope_ = std::string(edge_type);
  d.level_ = storage::kFlushLevel;
  d.path_ = storage::relative_table_path(file_name);
  d.size_bytes_ = result.bytes.size();
  d.row_count_ = result.edge_count;
  d.created_at_ = base::Timestamp::now();
  d.min_key_ = result.min_key.bytes();
  d.max_key_ = result.max_key.bytes();
  d.min_lsn_ = result.min_lsn;
  d.max_lsn_ = result.max_lsn;
  d.schema_version_min_ = result.schema_version_min;
  d.schema_version_max_ = result.schema_version_max;
  d.kind_specific_ = core::EdgeTableStats{result.key_count, result.tombstone_count, result.degree_histogram};
  if (bloom) {
    d.bloom_ = core::BloomDescriptor{bloom->path_,      bloom->size_bytes_,   bloom->key_count_,
                                     bloom->bits_per_key_, bloom->block_count_, bloom->xxhash3_64_};
    table.bloom = ObjectUpload{std::move(bloom->object_key_), std::move(bloom->bytes_), nullptr};
  }
  table.object_path = storage::table_object_path(paths, file_name);
  table.bytes = std::move(result.bytes);
  if (result.edge_index) {
    // Found by its name alone: the manifest does not list it, and a reader does without it.
    table.sidecars.push_back(
        ObjectUpload{storage::table_object_path(paths, *edge_index_file_name(file_name)), std::move(*result.edge_index),
                     nullptr});
  }
  return table;
}

}  // namespace korvel::table
