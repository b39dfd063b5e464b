/*
 * Creates the first manifest, derives a successor from a full copy, and compares two manifests by
 * content.
 */
#include "korvel/core/manifest.h"

namespace korvel::core {

Manifest Manifest::bootstrap(const base::Uuid& writer_id, base::Timestamp created_at) {
  Manifest m;
  m.writer_id_ = writer_id;
  m.created_at_ = created_at;
  return m;
}

Manifest Manifest::next_version(const base::Uuid& writer_id) const {
  Manifest next = *this;
  next.version_ = version_ + 1;
  next.writer_id_ = writer_id;
  next.created_at_ = base::Timestamp::now();
  return next;
}

// The fields are listed by hand to leave out created_at_. A field added to Manifest must be added
// here too, or manifests differing in it compare equal.
bool manifest_records_eq(const Manifest& a, const Manifest& b) {
  return a.version_ == b.version_ && a.epoch_ == b.epoch_ && a.writer_id_ == b.writer_id_ &&
         a.schema_ == b.schema_ && a.ssts_ == b.ssts_ && a.wal_segments_ == b.wal_segments_ &&
         a.label_dict_ == b.label_dict_ && a.vector_indexes_ == b.vector_indexes_ &&
         a.text_indexes_ == b.text_indexes_;
}

}  // namespace korvel::core
