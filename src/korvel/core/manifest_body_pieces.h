// A manifest body document kept in encoded pieces. Successive versions of one writer mostly share
// their table descriptors, schema and index declarations, and their WAL segment lists only grow at
// the end, so the pieces of one version give the body of the next without encoding those again.
// Manifest::to_json is built from the same pieces, so the bytes are always the same.
#pragma once

#include <cstddef>
#include <string>

#include "korvel/base/bytes.h"
#include "korvel/core/manifest.h"

namespace korvel::core {

class ManifestBodyPieces {
 public:
  // Encodes the pieces of `m`; refuses what Manifest::to_json refuses.
  static StorageResult<ManifestBodyPieces> of(const Manifest& m);

  // The body document of `m`, whose schema, table descriptors and index declarations must be
  // those the pieces were encoded from, and whose WAL segment list must begin with theirs. A
  // manifest that plainly breaks this (other counts, another last segment) is encoded whole.
  StorageResult<base::Bytes> body(const Manifest& m) const;
  // Takes the WAL segments `m` has beyond the encoded ones into the pieces (same contract).
  void extend_segments(const Manifest& m);

 private:
  bool fits(const Manifest& m) const;

  std::string schema_;
  std::string ssts_;
  std::string vector_indexes_;
  std::string text_indexes_;
  std::string wal_segments_;  // the elements of the array, comma-separated, without brackets
  std::size_t wal_count_ = 0;
  std::uint64_t last_wal_seq_ = 0;
  std::uint64_t schema_version_ = 0;
  std::size_t sst_count_ = 0;
  std::size_t vector_index_count_ = 0;
  std::size_t text_index_count_ = 0;
};

}  // namespace korvel::core
