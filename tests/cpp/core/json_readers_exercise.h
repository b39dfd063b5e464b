// Runs one input through every catalog and property JSON reader. Whatever the input, each reader
// must return a value or an error; a value that the writers accept must read back the same.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "korvel/core/manifest.h"
#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"

namespace korvel::core::fuzzing {

// Returns false when a read value did not survive writing and reading again.
inline bool exercise_json_readers(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool consistent = true;
  if (auto m = Manifest::from_json(text)) {
    if (auto bytes = m->to_json()) {
      auto again = Manifest::from_json(bytes->view());
      consistent = consistent && again.has_value() && manifest_records_eq(*again, *m) &&
                   again->created_at_ == m->created_at_;
    }
  }
  if (auto p = ManifestPointer::from_json(text)) {
    consistent = consistent && ManifestPointer::from_json(p->to_json().view()) == *p;
  }
  if (auto n = NodeWriteRecord::from_json(text)) {
    if (auto bytes = n->to_json()) consistent = consistent && NodeWriteRecord::from_json(bytes->view()) == *n;
  }
  if (auto e = EdgeWriteRecord::from_json(text)) {
    if (auto bytes = e->to_json()) consistent = consistent && EdgeWriteRecord::from_json(bytes->view()) == *e;
  }
  (void)property_value_from_json_text(text);
  (void)property_map_from_json_text(text);
  return consistent;
}

}  // namespace korvel::core::fuzzing
