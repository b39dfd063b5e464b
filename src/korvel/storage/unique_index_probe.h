// The entry point of the uniqueness checks: make sure the unique index covers a (label,
// properties) pair, then answer from it. The first probe of a pair builds its index from a scan
// of the label that sees the session's staged writes; that scan lives in the read layer, above
// this one, and reaches the probe as a LabelScanner.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/unique_index.h"

namespace korvel::storage {

// Visits every live node of a label, in the read path's scan order, as a snapshot that includes
// the session's staged writes sees it. Each scan takes its own snapshot, so writes staged since
// an earlier scan count.
class LabelScanner {
 public:
  // Returns false to stop the scan early.
  using Visit = std::function<bool(const core::NodeId&, const core::PropertyMap&)>;
  virtual ~LabelScanner() = default;
  virtual core::StorageResult<void> scan(std::string_view label, const Visit& visit) const = 0;
};

// One property of a uniqueness question: its name and the value asked about.
struct NamedValue {
  std::string_view name;
  const core::PropertyValue* value = nullptr;
};

struct UniqueProbe {
  // Held: another node holds the key. Uncovered: a value has no key part, so only comparing
  // values during a scan can answer.
  enum class State { Held, Free, Uncovered };
  State state = State::Free;
  core::NodeId holder{};  // set when Held

  static UniqueProbe held(const core::NodeId& n) { return {State::Held, n}; }
  static UniqueProbe free() { return {State::Free, {}}; }
  static UniqueProbe uncovered() { return {State::Uncovered, {}}; }
  friend bool operator==(const UniqueProbe&, const UniqueProbe&) = default;
};

// Does a node of `label` other than `exclude` hold these values? `pairs` may come in any order:
// the index is named and keyed by the names sorted in byte order. Fails only when the scan that
// builds a missing index fails; the index is then left as it was.
core::StorageResult<UniqueProbe> unique_index_probe(UniqueIndex& index, const LabelScanner& scanner,
                                                    std::string_view label, std::span<const NamedValue> pairs,
                                                    const std::optional<core::NodeId>& exclude);

}  // namespace korvel::storage
