// Drives every read path of the edge table reader over arbitrary bytes. Shared by the
// deterministic mutation test and the libFuzzer entry point; errors are expected, crashes and
// sanitizer reports are not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::table::fuzzing {

// Returns true when the bytes opened as a table.
inline bool exercise_edge_table(std::span<const std::uint8_t> bytes) {
  auto reader = EdgeSstReader::open(base::Bytes::copy_of(bytes));
  if (!reader) {
    (void)reader.error().display();  // the message is built from the damaged values too
    return false;
  }
  (void)reader->read_all();
  for (std::uint16_t kind = kSectionKeys; kind <= kSectionFenceIndex; ++kind) (void)reader->section(kind);
  // Keys at and around the ends of the key range, plus a few taken from the file itself.
  std::vector<core::NodeId> probes = {reader->min_key(), reader->max_key(), core::NodeId{}};
  if (auto keys = reader->section(kSectionKeys)) {
    for (std::size_t at = 0; at + kIdSize <= keys->size() && probes.size() < 12; at += kIdSize * 97) {
      probes.push_back(core::NodeId::from_bytes(keys->span().subspan(at).first<16>()));
    }
  }
  for (const auto& key : probes) (void)reader->lookup(key);
  std::vector<std::string> names = {kOverflowStreamName};
  for (const SectionEntry& e : reader->sections()) {
    if (e.kind == kSectionPropertyStream) names.push_back(e.name);
  }
  for (const auto& name : names) (void)reader->read_property_streams(name);
  return true;
}

}  // namespace korvel::table::fuzzing
