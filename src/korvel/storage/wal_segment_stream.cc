#include "korvel/storage/wal_segment_stream.h"

#include <fmt/format.h>

#include <cstring>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/storage/namespace_context.h"
#include "korvel/storage/wal_format.h"

namespace korvel::storage {
namespace {

namespace wf = wal_format;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

core::StorageResult<void> WalSegmentStream::append(std::span<const WalRecord> records) {
  if (records.size() > wf::kMaxRecordCount - crcs_.size())
    return std::unexpected(core::StorageError::invariant("WAL segment exceeds the record count limit"));
  chunk_.clear();
  // The header's place, filled once the count is known.
  if (!header_reserved_) chunk_.resize(wf::kHeaderSize);
  std::size_t frames_from = chunk_.size();
  // Framed piece by piece into a buffer of bounded size, so that it stays small enough to be
  // reused whole from one append (and one segment) to the next.
  auto write_chunk = [&]() -> core::StorageResult<void> {
    const std::span<const std::uint8_t> frames = std::span(chunk_).subspan(frames_from);
    frames_crc_ = base::crc32(frames, frames_crc_);
    if (early_hash_) early_hash_->update(frames);
    frames_size_ += frames.size();
    if (auto appended = put_->append(chunk_); !appended) return std::unexpected(object_store_error(appended.error()));
    header_reserved_ = true;
    chunk_.clear();
    frames_from = 0;
    return {};
  };
  for (const WalRecord& r : records) {
    if (r.payload.size() > wf::kMaxPayloadSize)
      return std::unexpected(core::StorageError::invariant(fmt::format(
          "WAL record payload of {} bytes exceeds the limit of {} bytes", r.payload.size(), wf::kMaxPayloadSize)));
    if (crcs_.empty()) {
      first_lsn_ = r.lsn;
      if (expected_records_ != 0) {
        early_hash_ = std::make_unique<base::Xxh3Stream>();
        early_hash_->update(header_for(expected_records_));
      }
    }
    // The lsn and the payload lie side by side in the frame, so the record's CRC is one sum over
    // them there, written into its field afterwards. The frame is laid out in place, its fields
    // stored whole rather than byte by byte onto the end of the buffer.
    const std::size_t frame_at = chunk_.size();
    chunk_.resize(frame_at + 16 + r.payload.size());
    std::uint8_t* const frame = chunk_.data() + frame_at;
    base::store_le(frame, r.payload.size(), 4);
    base::store_le(frame + 8, r.lsn, 8);
    if (!r.payload.empty()) std::memcpy(frame + 16, r.payload.data(), r.payload.size());
    const std::uint32_t crc = base::crc32(std::span<const std::uint8_t>(frame + 8, 8 + r.payload.size()));
    base::store_le(frame + 4, crc, 4);
    crcs_.push_back(crc);
    if (chunk_.size() >= kChunkBytes) KORVEL_TRY(write_chunk());
  }
  if (!chunk_.empty() || !header_reserved_) KORVEL_TRY(write_chunk());
  return {};
}

std::vector<std::uint8_t> WalSegmentStream::header_for(std::uint64_t count) const {
  std::vector<std::uint8_t> out(wf::kHeaderMagic.begin(), wf::kHeaderMagic.end());
  out.push_back(static_cast<std::uint8_t>(wf::kVersion));
  out.push_back(static_cast<std::uint8_t>(wf::kVersion >> 8));
  out.push_back(0);
  out.push_back(0);
  put_u32(out, static_cast<std::uint32_t>(count));
  put_u64(out, first_lsn_);
  return out;
}

std::vector<std::uint8_t> WalSegmentStream::footer() const {
  const std::vector<std::uint8_t> head = header();
  std::vector<std::uint8_t> out(wf::kFooterMagic.begin(), wf::kFooterMagic.end());
  put_u32(out, base::crc32_concat(base::crc32(head), frames_crc_, frames_size_));
  return out;
}

EncodedBatch WalSegmentStream::describe(std::span<const WalRecord> records) {
  const std::uint64_t last_lsn = records.empty() ? 0 : records.back().lsn;
  if (early_hash_ && expected_records_ == crcs_.size() && records.size() == crcs_.size()) {
    early_hash_->update(footer());
    return EncodedBatch{base::Bytes{}, early_hash_->digest(), last_lsn};
  }
  base::Xxh3Stream hash;
  hash.update(header());
  // The frames are laid out again as the object holds them and hashed a block at a time: a call
  // per record's header and payload would cost more than the hashing itself.
  constexpr std::size_t kHashBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> block;
  block.reserve(kHashBlock);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const WalRecord& r = records[i];
    put_u32(block, static_cast<std::uint32_t>(r.payload.size()));
    put_u32(block, crcs_[i]);
    put_u64(block, r.lsn);
    if (block.size() + r.payload.size() > kHashBlock) {
      hash.update(block);
      block.clear();
      if (r.payload.size() > kHashBlock) {
        hash.update(r.payload.span());
        continue;
      }
    }
    block.insert(block.end(), r.payload.data(), r.payload.data() + r.payload.size());
  }
  hash.update(block);
  hash.update(footer());
  return EncodedBatch{base::Bytes{}, hash.digest(), last_lsn};
}

store::Result<store::PutResult> WalSegmentStream::publish() {
  if (!header_reserved_) {
    // Nothing was appended: the header's place is still to be made.
    KORVEL_TRY(put_->append(header()));
  } else {
    KORVEL_TRY(put_->overwrite(0, header()));
  }
  KORVEL_TRY(put_->append(footer()));
  return put_->publish();
}

}  // namespace korvel::storage
