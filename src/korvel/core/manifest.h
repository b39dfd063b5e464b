// The catalog of one namespace at one version, and the pointer document that installs a version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/index_descriptors.h"
#include "korvel/core/interner.h"
#include "korvel/core/schema.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/core/storage_error.h"

namespace korvel::core {

struct ManifestPointer {
  std::uint64_t version_ = 0;
  std::uint64_t epoch_ = 0;
  std::string manifest_path_;  // the body's object path, root prefix and namespace included

  // {"version":N,"epoch":N,"manifest_path":"..."}.
  base::Bytes to_json() const;
  static JsonResult<ManifestPointer> from_json(std::string_view text);
  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

struct Manifest {
  std::uint64_t version_ = 0;
  std::uint64_t epoch_ = 0;
  base::Uuid writer_id_{};
  base::Timestamp created_at_{};
  Schema schema_;
  std::vector<SstDescriptor> ssts_;
  std::vector<WalSegmentDescriptor> wal_segments_;
  Interner label_dict_;
  std::vector<VectorIndexDescriptor> vector_indexes_;
  std::vector<TextIndexDescriptor> text_indexes_;

  // Version 0, epoch 0, the given writer and time, an empty schema of version 0, nothing else.
  static Manifest bootstrap(const base::Uuid& writer_id, base::Timestamp created_at);
  // The base's version plus 1 under `writer_id`, stamped now; everything else copied.
  Manifest next_version(const base::Uuid& writer_id) const;

  // The body document. Refuses (Json error) only what it could not write as readable JSON: a
  // non-finite alpha of a vector index declaration or of vector-graph statistics.
  StorageResult<base::Bytes> to_json() const;
  static JsonResult<Manifest> from_json(std::string_view text);

  // Every field, `created_at` included.
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Equal in every field except `created_at`: two bodies built for the same version from the
// same base and changes are the same manifest, whenever they were built.
bool manifest_records_eq(const Manifest& a, const Manifest& b);

// Whether a body found at the version a commit tried to create is that commit's own: the same
// bytes it wrote, or a readable body equal to `own` under manifest_records_eq.
bool is_own_manifest_body(std::string_view stored, std::string_view written, const Manifest& own);

}  // namespace korvel::core
