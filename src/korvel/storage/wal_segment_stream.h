// A WAL segment written into its object while its batch is still being staged: the records go
// out framed as they come, the header (which holds the record count) is written last, and the
// object is published only then. The bytes are exactly encode_wal_segment's for the same records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/base/hash.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/object_store.h"
#include "korvel/storage/wal_append.h"
#include "korvel/storage/wal_segment.h"

namespace korvel::storage {

class WalSegmentStream {
 public:
  // `chunk` is a buffer to frame records in, kept from an earlier stream (its bytes do not matter).
  explicit WalSegmentStream(std::unique_ptr<store::StreamedPut> put, std::vector<std::uint8_t> chunk = {})
      : put_(std::move(put)), chunk_(std::move(chunk)) {}

  // Frames `records` and appends them after those appended before. Fails (and the stream is of no
  // further use) on a record no segment can frame or a failed write.
  core::StorageResult<void> append(std::span<const WalRecord> records);
  std::size_t record_count() const { return crcs_.size(); }

  // The segment will most likely hold `count` records (a bulk load commits at known points). Asked
  // before the first append, the segment's hash is then taken as the frames go out, with the
  // header it would have; describe uses it if the count comes true and hashes afresh otherwise.
  void expect_records(std::uint64_t count) {
    if (crcs_.empty()) expected_records_ = count;
  }

  // Once `records` (every record appended, in order) are all in: what encode_batch would report
  // for them, without the segment bytes, which are in the object.
  EncodedBatch describe(std::span<const WalRecord> records);

  // Writes the header and the footer and publishes the object (a create-only put).
  store::Result<store::PutResult> publish();

  // The framing buffer, for the next stream; this one appends no more.
  std::vector<std::uint8_t> take_chunk() { return std::move(chunk_); }

 private:
  std::vector<std::uint8_t> header() const { return header_for(crcs_.size()); }
  std::vector<std::uint8_t> header_for(std::uint64_t count) const;
  std::vector<std::uint8_t> footer() const;

  std::unique_ptr<store::StreamedPut> put_;
  std::vector<std::uint32_t> crcs_;  // each record's frame CRC, in order
  std::uint64_t first_lsn_ = 0;
  std::uint32_t frames_crc_ = 0;     // CRC-32 of every frame so far
  std::uint64_t frames_size_ = 0;
  bool header_reserved_ = false;     // the first append wrote placeholder bytes for the header
  // Frames are written out once this many bytes are waiting.
  static constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
  std::vector<std::uint8_t> chunk_;  // reused from call to call
  std::uint64_t expected_records_ = 0;  // none expected when 0
  std::unique_ptr<base::Xxh3Stream> early_hash_;  // header_for(expected_records_) and the frames so far
};

}  // namespace korvel::storage
