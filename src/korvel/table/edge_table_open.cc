// Opening an edge table: every check of the framing, footer and section table, in a fixed order,
// before anything is kept.
#include <fmt/format.h>

#include "korvel/table/edge_footer.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/varint.h"

namespace korvel::table {

// The reader is filled in place and returned only once open_checks succeeds, so a caller gets
// either a checked table or an error.
EdgeResult<EdgeSstReader> EdgeSstReader::open(base::Bytes file, std::string path) {
  EdgeSstReader r;
  r.file_ = std::move(file);
  r.path_ = std::move(path);
  KORVEL_TRY(r.named(r.open_checks()));
  return r;
}

// The footer is kept before the section checks because checked_section and find_section work on
// the members. When several checks would fail, the order here decides which error is reported.
EdgeResult<void> EdgeSstReader::open_checks() {
  EdgeSstReader& r = *this;
  const std::span<const std::uint8_t> bytes = file_.span();
  const std::uint64_t n = bytes.size();
  KORVEL_TRY(check_edge_header(bytes, n));
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t footer_len, edge_footer_len(bytes.last(kEdgeTrailerSize), n));
  KORVEL_ASSIGN_OR_RETURN(EdgeFooter footer, parse_edge_footer(bytes, bytes.last(footer_len), n));

  r.footer_ = footer;
  // One zeroed flag byte per section, allocated before the first checked_section call below.
  r.checks_ = std::make_unique<std::atomic<std::uint8_t>[]>(r.footer_.sections.size());

  if (auto fence_at = r.find_section(kSectionFenceIndex)) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes fence_bytes, r.checked_section(*fence_at));
    KORVEL_ASSIGN_OR_RETURN(r.fence_, parse_fence_index(fence_bytes, r.footer_.key_count));
  }
  KORVEL_TRY(check_mandatory_sections(footer));

  // The leading 0 gives key i the edges [d[i], d[i + 1]): partner counts 3, 0 and 2 give 0, 3, 3,
  // 5, and the key without edges gets an empty range.
  r.cumulative_degrees_.push_back(0);
  if (r.footer_.key_count == 0) {
    if (r.footer_.edge_count != 0) {
      return edge_corrupted(fmt::format("edge SST claims key_count=0 but edge_count={}", r.footer_.edge_count));
    }
  } else {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes offsets, r.checked_section(*r.find_section(kSectionOffsets)));
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes partners, r.checked_section(*r.find_section(kSectionPartners)));
    // Each key needs one offsets value and a block of at least two bytes: bound the reservation.
    r.cumulative_degrees_.reserve(
        std::min<std::uint64_t>(r.footer_.key_count, std::min(offsets.size() / offsets_bytes(r.footer_.width), partners.size() / 2)) + 1);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < r.footer_.key_count; ++i) {
      KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, r.offset_value(offsets.span(), i));
      // Only the count at the front of each block is read here, not the partners, so the pass
      // costs one varint per key.
      KORVEL_ASSIGN_OR_RETURN(const VarintRead count, read_varint_u64(partners.span(), at));
      if (count.value > UINT64_MAX - sum) return edge_invariant("cumulative edge count overflows u64 while opening SST");
      sum += count.value;
      r.cumulative_degrees_.push_back(sum);
    }
    // Edge numbers taken from these sums address the per-edge sections, so the total has to agree
    // with the footer exactly.
    if (sum != r.footer_.edge_count) {
      return edge_corrupted(fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", sum,
                                        r.footer_.edge_count));
    }
  }
  KORVEL_TRY(check_section_sizes(footer));
  return {};
}

}  // namespace korvel::table
