// One installed manifest version as a writer session holds it, and the identity under which a
// session writes new versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/base/uuid.h"
#include "korvel/core/manifest.h"

namespace korvel::storage {

// The table index of a version's descriptors belongs to the read path, which builds it from
// `manifest.ssts_` when it takes a snapshot.
struct CurrentManifest {
  core::ManifestPointer pointer;
  core::Manifest manifest;
  // What the store reported for the pointer object (when it was created, or when it was read).
  std::optional<std::string> e_tag;
  std::optional<std::string> object_version;
};

// Only the epoch takes part in fencing; the id is stamped into every version the writer builds.
struct WriterIdentity {
  base::Uuid writer_id{};
  std::uint64_t epoch = 0;
  friend bool operator==(const WriterIdentity&, const WriterIdentity&) = default;
};

}  // namespace korvel::storage
