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
#include <functional>
#include <map>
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

}  // namespace korvel::table
