#include "korvel/table/edge_table_columns.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "korvel/base/parallel_for.h"
#include "korvel/base/populate_pages.h"
#include "korvel/base/result.h"
#include "korvel/table/edge_footer.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/partner_block.h"

namespace korvel::table {

namespace {

bool has_section(const EdgeSstReader& reader, std::uint16_t kind) {
  for (const SectionEntry& e : reader.sections())
    if (e.kind == kind) return true;
  return false;
}

}  // namespace

namespace {

struct Sections {
  base::Bytes keys;
  base::Bytes offsets;
  base::Bytes partners;
  base::Bytes lsns;
  base::Bytes tombstones;
};

EdgeResult<Sections> sections_of(const EdgeSstReader& reader) {
  Sections s;
  KORVEL_ASSIGN_OR_RETURN(s.keys, reader.section(kSectionKeys));
  KORVEL_ASSIGN_OR_RETURN(s.offsets, reader.section(kSectionOffsets));
  KORVEL_ASSIGN_OR_RETURN(s.partners, reader.section(kSectionPartners));
  KORVEL_ASSIGN_OR_RETURN(s.lsns, reader.section(kSectionLsns));
  if (has_section(reader, kSectionTombstones)) {
    KORVEL_ASSIGN_OR_RETURN(s.tombstones, reader.section(kSectionTombstones));
  }
  return s;
}

core::NodeId key_at(const Sections& s, std::uint64_t k) {
  return core::NodeId::from_bytes(s.keys.span().subspan(k * kIdSize).first<kIdSize>());
}

// Fills lsns and tombstones of edges [begin, end) from their sections.
void decode_lsns(const Sections& s, EdgeColumns& out, std::uint64_t begin, std::uint64_t end) {
  const std::span<const std::uint8_t> lsn_bytes = s.lsns.span();
  const std::span<const std::uint8_t> bits = s.tombstones.span();
  for (std::uint64_t i = begin; i < end; ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | lsn_bytes[i * kLsnSize + static_cast<std::size_t>(b)];
    out.lsns[i] = v;
    out.tombstones[i] = i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1) != 0 ? 1 : 0;
  }
}

// Key by key, stopping at the first fault: the order whose errors a read reports.
EdgeResult<EdgeColumns> read_in_order(const EdgeSstReader& reader, const Sections& s) {
  const std::uint64_t edge_count = reader.edge_count();
  const std::size_t width = offsets_bytes(reader.offsets_width());
  EdgeColumns out;
  // Bounded: open matched the LSN section to edge_count and the keys section to key_count.
  out.partners.reserve(edge_count);
  out.keys.reserve(reader.key_count());
  out.offsets.reserve(reader.key_count() + 1);
  out.offsets.push_back(0);
  std::uint64_t e = 0;
  for (std::uint64_t k = 0; k < reader.key_count(); ++k) {
    KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, read_offsets_value(s.offsets.span(), width, k));
    KORVEL_ASSIGN_OR_RETURN(DecodedPartnerBlock block, decode_partner_block(s.partners.span(), at));
    if (block.partners.size() > edge_count - e) {
      return edge_corrupted(fmt::format("partner block at offset {} runs past edge_count {}", at, edge_count));
    }
    if (block.partners.empty()) continue;
    out.keys.push_back(key_at(s, k));
    out.partners.insert(out.partners.end(), block.partners.begin(), block.partners.end());
    e += block.partners.size();
    out.offsets.push_back(e);
  }
  out.lsns.resize(e);
  out.tombstones.resize(e);
  decode_lsns(s, out, 0, e);
  return out;
}

// Tables from this many edges on are decoded on the compute pool.
constexpr std::uint64_t kSideBySideEdges = 1 << 16;
// Keys per range of the side-by-side decode.
constexpr std::size_t kKeysPerRange = 1 << 14;
constexpr std::size_t kEdgesPerRange = 1 << 16;

// The same columns decoded side by side: every key's count first, then each range of keys
// straight into its place. Nothing on any fault; the read in order then reports it as it always
// has.
std::optional<EdgeColumns> read_side_by_side(const EdgeSstReader& reader, const Sections& s) {
  const std::uint64_t keys = reader.key_count();
  const std::uint64_t edge_count = reader.edge_count();
  const std::size_t width = offsets_bytes(reader.offsets_width());
  const std::span<const std::uint8_t> partners = s.partners.span();
  const std::size_t ranges = (keys + kKeysPerRange - 1) / kKeysPerRange;
  std::vector<std::uint64_t> at(keys);
  std::vector<std::uint64_t> counts(keys);
  // Per range: its edges and its keys with edges, then where both start.
  std::vector<std::uint64_t> range_edges(ranges + 1, 0);
  std::vector<std::uint64_t> range_keys(ranges + 1, 0);
  std::atomic<bool> fault{false};
  base::parallel_for(ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      std::uint64_t edges = 0;
      std::uint64_t with_edges = 0;
      for (std::size_t k = r * kKeysPerRange; k < std::min<std::uint64_t>(keys, (r + 1) * kKeysPerRange); ++k) {
        auto offset = read_offsets_value(s.offsets.span(), width, k);
        auto count = offset ? partner_block_count(partners, *offset) : EdgeResult<std::uint64_t>(0);
        if (!offset || !count || *count > edge_count - edges) {
          fault.store(true, std::memory_order_relaxed);
          return;
        }
        at[k] = *offset;
        counts[k] = *count;
        edges += *count;
        with_edges += *count != 0 ? 1 : 0;
      }
      range_edges[r + 1] = edges;
      range_keys[r + 1] = with_edges;
    }
  });
  if (fault.load()) return std::nullopt;
  for (std::size_t r = 0; r < ranges; ++r) {
    if (range_edges[r + 1] > edge_count - range_edges[r]) return std::nullopt;
    range_edges[r + 1] += range_edges[r];
    range_keys[r + 1] += range_keys[r];
  }
  const std::uint64_t e = range_edges[ranges];
  EdgeColumns out;
  base::grow_populated(out.partners, e);
  out.partners.resize(e);
  out.keys.resize(range_keys[ranges]);
  out.offsets.resize(range_keys[ranges] + 1);
  out.offsets[0] = 0;
  base::parallel_for(ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      std::uint64_t edge = range_edges[r];
      std::uint64_t slot = range_keys[r];
      for (std::size_t k = r * kKeysPerRange; k < std::min<std::uint64_t>(keys, (r + 1) * kKeysPerRange); ++k) {
        // A block of no partners is still decoded: its tag is checked as in the read in order.
        auto decoded = decode_partner_block_into(partners, at[k], std::span(out.partners).subspan(edge, counts[k]));
        if (!decoded) {
          fault.store(true, std::memory_order_relaxed);
          return;
        }
        if (counts[k] == 0) continue;
        edge += counts[k];
        out.keys[slot] = key_at(s, k);
        out.offsets[++slot] = edge;
      }
    }
  });
  if (fault.load()) return std::nullopt;
  out.lsns.resize(e);
  out.tombstones.resize(e);
  base::parallel_for(e, kEdgesPerRange, [&](std::size_t begin, std::size_t end) { decode_lsns(s, out, begin, end); });
  return out;
}

}  // namespace

EdgeResult<EdgeColumns> read_edge_columns(const EdgeSstReader& reader) {
  KORVEL_ASSIGN_OR_RETURN(const Sections sections, sections_of(reader));
  if (reader.edge_count() >= kSideBySideEdges) {
    if (auto columns = read_side_by_side(reader, sections)) return std::move(*columns);
  }
  return read_in_order(reader, sections);
}

}  // namespace korvel::table
