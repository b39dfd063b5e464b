#include "korvel/table/edge_table_columns.h"

#include <fmt/format.h>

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

EdgeResult<EdgeColumns> read_edge_columns(const EdgeSstReader& reader) {
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes keys, reader.section(kSectionKeys));
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes offsets, reader.section(kSectionOffsets));
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes partners, reader.section(kSectionPartners));
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes lsns, reader.section(kSectionLsns));
  base::Bytes tombstones;
  if (has_section(reader, kSectionTombstones)) {
    KORVEL_ASSIGN_OR_RETURN(tombstones, reader.section(kSectionTombstones));
  }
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
    KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, read_offsets_value(offsets.span(), width, k));
    KORVEL_ASSIGN_OR_RETURN(DecodedPartnerBlock block, decode_partner_block(partners.span(), at));
    if (block.partners.size() > edge_count - e) {
      return edge_corrupted(fmt::format("partner block at offset {} runs past edge_count {}", at, edge_count));
    }
    if (block.partners.empty()) continue;
    out.keys.push_back(core::NodeId::from_bytes(keys.span().subspan(k * kIdSize).first<kIdSize>()));
    out.partners.insert(out.partners.end(), block.partners.begin(), block.partners.end());
    e += block.partners.size();
    out.offsets.push_back(e);
  }
  out.lsns.resize(e);
  out.tombstones.resize(e);
  const std::span<const std::uint8_t> lsn_bytes = lsns.span();
  const std::span<const std::uint8_t> bits = tombstones.span();
  for (std::uint64_t i = 0; i < e; ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | lsn_bytes[i * kLsnSize + static_cast<std::size_t>(b)];
    out.lsns[i] = v;
    out.tombstones[i] = i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1) != 0 ? 1 : 0;
  }
  return out;
}

}  // namespace korvel::table
