// The index side-cars of a node table: text values of one property to the node holding each
// (unique) or to the nodes holding it (equality), and label ids to the nodes carrying them.
//
// All little-endian, no header or checksum; a reader learns property and table from the
// descriptor that lists the object:
//   unique:   count u64, then per value ascending: len u64, value bytes, node id (16)
//   equality: count u64, then per value ascending: len u64, value bytes, ids u64, node ids (16 each)
//   label:    count u64, then per label id ascending: label id u32, ids u64, node ids (16 each)
// Values order by their bytes as unsigned, a proper prefix first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"

namespace korvel::table {

using UniqueIndexEntries = std::map<std::string, core::NodeId, std::less<>>;
using EqualityIndexEntries = std::map<std::string, std::vector<core::NodeId>, std::less<>>;
using LabelIndexEntries = std::map<std::uint32_t, std::vector<core::NodeId>>;

// Each writes its map in key order into one buffer of exactly the encoded size.
base::Bytes encode_unique_sidecar(const UniqueIndexEntries& entries);
base::Bytes encode_equality_sidecar(const EqualityIndexEntries& entries);
base::Bytes encode_label_sidecar(const LabelIndexEntries& entries);

// The reverse of the unique and equality encoders, trusting nothing: every count and length is
// checked against the bytes present before anything is allocated, and values must be UTF-8. A key
// met twice keeps its later entry; bytes after the last entry are ignored. A failure is a text
// saying what was wrong and where.
std::expected<UniqueIndexEntries, std::string> decode_unique_sidecar(std::span<const std::uint8_t> bytes);
std::expected<EqualityIndexEntries, std::string> decode_equality_sidecar(std::span<const std::uint8_t> bytes);

}  // namespace korvel::table
