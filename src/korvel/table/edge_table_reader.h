// An opened, verified edge table: the partners of one key, a full scan, and the property streams.
//
// Open checks the framing, the footer, the section table, the fence index and the offsets and
// partners sections. Every other section is checked against its hash the first time it is read;
// the outcome is remembered, so later reads do not hash it again. An opened reader never changes
// observably and may be shared between threads. Its errors name the object path it was opened
// with ("<edges>" when it was given none).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/edge_footer.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/fence_index.h"
#include "korvel/table/partner_block.h"
#include "korvel/table/prop_stream_cursor.h"
#include "korvel/table/prop_stream_reader.h"

namespace korvel::table {

// The partners of one key with their per-edge columns.
struct EdgeLookup {
  std::vector<core::NodeId> partners;  // ascending
  std::vector<std::uint64_t> lsns;
  std::vector<bool> tombstones;
  std::uint64_t first_edge = 0;  // edge index of the first partner: its row in the property streams
};

// One edge of a full scan.
struct EdgeSstEntry {
  core::NodeId key;
  core::NodeId partner;
  std::uint64_t lsn = 0;
  bool tombstone = false;
  friend bool operator==(const EdgeSstEntry&, const EdgeSstEntry&) = default;
};

class EdgeSstReader {
 public:
  static EdgeResult<EdgeSstReader> open(base::Bytes file, std::string path = kEdgeArtefactPath);

  // Nothing when the table does not hold `key`.
  EdgeResult<std::optional<EdgeLookup>> lookup(const core::NodeId& key) const;
  // Every edge, in edge order.
  EdgeResult<std::vector<EdgeSstEntry>> read_all() const;
  // Calls fn with every edge in edge order, without holding them all.
  EdgeResult<void> for_each_entry(const std::function<void(const EdgeSstEntry&)>& fn) const;
  // The verified sections an edge walk reads, taken once for walks over parts of the keys.
  struct EntrySections {
    base::Bytes keys;
    base::Bytes offsets;
    base::Bytes partners;
    base::Bytes lsns;
    base::Bytes tombstones;  // empty when the table has none
  };
  EdgeResult<EntrySections> entry_sections() const;
  // The edges of keys [first_key, last_key) in edge order, as for_each_entry gives them; walks of
  // disjoint key ranges may run side by side. The first edge of key k is number first_edge(k).
  template <class Fn>
  EdgeResult<void> for_each_entry_in(const EntrySections& s, std::uint64_t first_key, std::uint64_t last_key,
                                     Fn&& fn) const {
    std::uint64_t e = cumulative_degrees_[first_key];
    for (std::uint64_t k = first_key; k < last_key; ++k) {
      KORVEL_ASSIGN_OR_RETURN(DecodedPartnerBlock block, named(key_block(s, k)));
      for (std::size_t j = 0; j < block.partners.size(); ++j, ++e) fn(entry_at(s, k, block.partners[j], e));
    }
    return {};
  }
  std::uint64_t first_edge(std::uint64_t key) const { return cumulative_degrees_[key]; }
  // Key number k (below key_count) of the sections.
  core::NodeId key(const EntrySections& s, std::uint64_t k) const;
  // One value per edge of the stream called `name`; nothing when the table has no such stream.
  EdgeResult<std::optional<PropertyColumn>> read_property_streams(std::string_view name) const;
  // Rows [first_row, first_row + row_count) of that stream only, decoded no further than them.
  EdgeResult<std::optional<PropertyColumn>> read_property_rows(std::string_view name, std::uint64_t first_row,
                                                               std::uint64_t row_count) const;
  // The verified stored bytes of that stream, for decoding it a part at a time; nothing when the
  // table has no such stream.
  EdgeResult<std::optional<StoredStream>> property_stream(std::string_view name) const;

  // The verified bytes of the first section of `kind`.
  EdgeResult<base::Bytes> section(std::uint16_t kind) const;
  // The bytes of section table entry `index`, bounds-checked but not hashed.
  EdgeResult<base::Bytes> section_window(std::size_t index) const;
  // The bytes of section table entry `index`, bounds-checked and verified against its hash.
  EdgeResult<base::Bytes> verified_section(std::size_t index) const;

  std::uint8_t format_minor() const { return footer_.format_minor; }
  std::uint32_t flags() const { return footer_.flags; }
  std::uint64_t key_count() const { return footer_.key_count; }
  std::uint64_t edge_count() const { return footer_.edge_count; }
  const core::NodeId& min_key() const { return footer_.min_key; }
  const core::NodeId& max_key() const { return footer_.max_key; }
  std::uint64_t min_lsn() const { return footer_.min_lsn; }
  std::uint64_t max_lsn() const { return footer_.max_lsn; }
  std::uint64_t schema_version_min() const { return footer_.schema_version_min; }
  std::uint64_t schema_version_max() const { return footer_.schema_version_max; }
  OffsetsWidth offsets_width() const { return footer_.width; }
  const std::vector<SectionEntry>& sections() const { return footer_.sections; }
  const std::optional<FenceIndex>& fence() const { return fence_; }
  std::span<const std::uint8_t, kEdgeNameHashSize> edge_type_hash() const { return name_hash(kHeaderEdgeTypeHashAt); }
  std::span<const std::uint8_t, kEdgeNameHashSize> src_label_hash() const { return name_hash(kHeaderSrcLabelHashAt); }
  std::span<const std::uint8_t, kEdgeNameHashSize> dst_label_hash() const { return name_hash(kHeaderDstLabelHashAt); }
  const std::string& path() const { return path_; }

 private:
  enum class Check : std::uint8_t { Unknown = 0, Good = 1, Bad = 2 };

  EdgeSstReader() = default;
  EdgeResult<void> open_checks();
  EdgeResult<std::optional<EdgeLookup>> lookup_key(const core::NodeId& key) const;
  EdgeResult<base::Bytes> checked_section(std::size_t index) const;
  EdgeResult<base::Bytes> section_window_of(std::size_t index) const;
  // `result` with its error named after this object.
  template <class T>
  EdgeResult<T> named(EdgeResult<T> result) const {
    if (!result) return std::unexpected(core::at_object(std::move(result).error(), path_));
    return result;
  }
  // Key k's partner block, checked against the degrees open summed.
  EdgeResult<DecodedPartnerBlock> key_block(const EntrySections& s, std::uint64_t k) const;
  EdgeSstEntry entry_at(const EntrySections& s, std::uint64_t k, const core::NodeId& partner, std::uint64_t e) const;
  std::optional<std::size_t> find_section(std::uint16_t kind) const;
  EdgeResult<std::uint64_t> offset_value(std::span<const std::uint8_t> offsets, std::uint64_t i) const;
  EdgeResult<void> check_fence_bounds(const KeyWindow& w, std::span<const std::uint8_t> keys) const;
  std::span<const std::uint8_t, kEdgeNameHashSize> name_hash(std::size_t at) const {
    return file_.span().subspan(at).first<kEdgeNameHashSize>();
  }

  base::Bytes file_;
  std::string path_;
  EdgeFooter footer_;
  std::vector<std::uint64_t> cumulative_degrees_;
  std::optional<FenceIndex> fence_;
  // One remembered hash check per section table entry.
  std::unique_ptr<std::atomic<std::uint8_t>[]> checks_;

};

// Bit i of `bitmap` (bit i % 8 of byte i / 8) for each i in [start, end); none when end <= start.
// Bits beyond the bitmap read as false.
std::vector<bool> extract_bit_range(std::span<const std::uint8_t> bitmap, std::uint64_t start, std::uint64_t end);

}  // namespace korvel::table
