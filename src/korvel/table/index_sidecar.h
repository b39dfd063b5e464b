// The index side-cars of a node table: text values of one property to the node holding each
// (unique) or to the nodes holding it (equality), and label ids to the nodes carrying them. The
// prose description lives in docs/formats/index_sidecars.md.
//
// All little-endian; a reader learns property and table from the descriptor that lists the object.
// Written since checksums (version 2), each begins with a magic naming its kind and the version:
//   unique:   "QXUQIX" 2 u16 | count u64, then per value ascending: len u64, value bytes, node id (16) | xxh3 u64
//   equality: "QXEQIX" 2 u16 | count u64, then per value ascending: len u64, value bytes, ids u64,
//             node ids (16 each) | xxh3 u64
//   label:    "QXLBIX" 2 u16 | count u64, then per label id ascending: label id u32, ids u64,
//             node ids (16 each), xxh3 u64 of the entry's bytes before it
// The unique and equality trailers hash every byte before them; the label side-car is read one
// label at a time, so each of its entries carries its own. Written before (version 1), the same
// without magic, version and hashes. A version-1 object cannot begin with a magic: read as a count,
// its bytes would announce more entries than any object holds.
// Values order by their bytes as unsigned, a proper prefix first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/sst_descriptor.h"

namespace korvel::table {

using UniqueIndexEntries = std::map<std::string, core::NodeId, std::less<>>;
using EqualityIndexEntries = std::map<std::string, std::vector<core::NodeId>, std::less<>>;
using LabelIndexEntries = std::map<std::uint32_t, std::vector<core::NodeId>>;

inline constexpr std::array<std::uint8_t, 8> kUniqueSidecarMagic = {'Q', 'X', 'U', 'Q', 'I', 'X', 2, 0};
inline constexpr std::array<std::uint8_t, 8> kEqualitySidecarMagic = {'Q', 'X', 'E', 'Q', 'I', 'X', 2, 0};
inline constexpr std::array<std::uint8_t, 8> kLabelSidecarMagic = {'Q', 'X', 'L', 'B', 'I', 'X', 2, 0};

// Each writes its map in key order into one buffer of exactly the encoded size (version 2).
base::Bytes encode_unique_sidecar(const UniqueIndexEntries& entries);
base::Bytes encode_equality_sidecar(const EqualityIndexEntries& entries);
base::Bytes encode_label_sidecar(const LabelIndexEntries& entries);

// The reverse of the unique and equality encoders, of either version, trusting nothing: a
// version-2 object is checked against its hash first; every count and length is checked against
// the bytes present before anything is allocated, and values must be UTF-8. A key met twice keeps
// its later entry; bytes after the last entry are ignored in a version-1 object and refused in a
// version-2 one. A failure is a text saying what was wrong and where.
std::expected<UniqueIndexEntries, std::string> decode_unique_sidecar(std::span<const std::uint8_t> bytes);
std::expected<EqualityIndexEntries, std::string> decode_equality_sidecar(std::span<const std::uint8_t> bytes);

// Where one label's entry lies in a label-index side-car, from what its descriptor says: the
// labels with their node counts, ascending by label id as the side-car lists them, and the
// object's byte length, which tells the version too (a version-2 object is 8 + 8 x labels bytes
// longer). The reader gets the object's head and the entry, and hands both to label_entry_ids.
struct LabelEntryRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool checksummed = false;  // version 2
  std::uint64_t label_count = 0;
  std::uint64_t node_count = 0;
};
inline constexpr std::uint64_t kLabelSidecarHeadBytes = 16;  // version 2: magic and label count
std::expected<LabelEntryRange, std::string> label_entry_range(std::span<const core::LabelCount> counts,
                                                              std::uint64_t size_bytes, std::uint32_t label);
// The entry's ids once the head (the object's first kLabelSidecarHeadBytes bytes, or 8 for version
// 1) and the entry agree with the descriptor and, in version 2, with their hash.
std::expected<std::vector<core::NodeId>, std::string> label_entry_ids(std::span<const std::uint8_t> head,
                                                                      std::span<const std::uint8_t> entry,
                                                                      const LabelEntryRange& range, std::uint32_t label);

}  // namespace korvel::table
