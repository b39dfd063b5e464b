// Opening an edge table: every check of the framing, footer and section table, in a fixed order,
// before anything is kept.
#include <fmt/format.h>

#include "korvel/table/edge_footer.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/varint.h"

namespace korvel::table {

EdgeResult<EdgeSstReader> EdgeSstReader::open(base::Bytes file) {
  const std::span<const std::uint8_t> bytes = file.span();
  const std::uint64_t n = bytes.size();
  KORVEL_TRY(check_edge_header(bytes, n));
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t footer_len, edge_footer_len(bytes.last(kEdgeTrailerSize), n));
  KORVEL_ASSIGN_OR_RETURN(EdgeFooter footer, parse_edge_footer(bytes, bytes.last(footer_len), n));

  EdgeSstReader r;
  r.format_minor_ = footer.format_minor;
  r.flags_ = footer.flags;
  r.key_count_ = footer.key_count;
  r.edge_count_ = footer.edge_count;
  r.width_ = footer.width;
  r.min_key_ = footer.min_key;
  r.max_key_ = footer.max_key;
  r.min_lsn_ = footer.min_lsn;
  r.max_lsn_ = footer.max_lsn;
  r.schema_version_min_ = footer.schema_version_min;
  r.schema_version_max_ = footer.schema_version_max;
  r.sections_ = footer.sections;
  r.file_ = std::move(file);
  r.checks_ = std::make_unique<std::atomic<std::uint8_t>[]>(r.sections_.size());

  if (auto fence_at = r.find_section(kSectionFenceIndex)) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes fence_bytes, r.verified_section(*fence_at));
    KORVEL_ASSIGN_OR_RETURN(r.fence_, parse_fence_index(fence_bytes.span(), r.key_count_));
  }
  KORVEL_TRY(check_mandatory_sections(footer));

  r.cumulative_degrees_.push_back(0);
  if (r.key_count_ == 0) {
    if (r.edge_count_ != 0) {
      return edge_corrupted(fmt::format("edge SST claims key_count=0 but edge_count={}", r.edge_count_));
    }
  } else {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes offsets, r.verified_section(*r.find_section(kSectionOffsets)));
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes partners, r.verified_section(*r.find_section(kSectionPartners)));
    // Each key needs one offsets value and a block of at least two bytes: bound the reservation.
    r.cumulative_degrees_.reserve(
        std::min<std::uint64_t>(r.key_count_, std::min(offsets.size() / offsets_bytes(r.width_), partners.size() / 2)) + 1);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < r.key_count_; ++i) {
      KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, r.offset_value(offsets.span(), i));
      KORVEL_ASSIGN_OR_RETURN(const VarintRead count, read_varint_u64(partners.span(), at));
      if (count.value > UINT64_MAX - sum) return edge_invariant("cumulative edge count overflows u64 while opening SST");
      sum += count.value;
      r.cumulative_degrees_.push_back(sum);
    }
    if (sum != r.edge_count_) {
      return edge_corrupted(fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", sum,
                                        r.edge_count_));
    }
  }
  KORVEL_TRY(check_section_sizes(footer));
  return r;
}

}  // namespace korvel::table
