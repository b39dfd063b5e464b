// The writer session's side of a streamed WAL segment: while a bulk load stages, the records
// staged so far are handed to the I/O pool, which writes them into the next commit's segment
// object, so that the segment's write overlaps the staging instead of following it. The commit
// then writes only the rest, the header and the footer before it publishes as before; whenever
// the stream does not hold exactly the batch being committed (a batch dropped or cut short, a
// failed write, another sequence number) the commit writes the segment the usual way.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "korvel/base/thread_pool.h"
#include "korvel/storage/namespace_context.h"
#include "korvel/storage/staged_batch.h"
#include "korvel/storage/wal_segment_stream.h"

namespace korvel::storage {

class WalStreamFeed {
 public:
  // Records handed over at a time: enough to keep the writes large, few enough to start early.
  static constexpr std::size_t kMinRecords = 16384;

  WalStreamFeed(std::unique_ptr<WalSegmentStream> stream, std::uint64_t seq, std::uint64_t generation)
      : stream_(std::move(stream)), seq_(seq), generation_(generation) {}
  // Waits for the write in flight: it reads the stream.
  ~WalStreamFeed();
  WalStreamFeed(const WalStreamFeed&) = delete;
  WalStreamFeed& operator=(const WalStreamFeed&) = delete;

  // Hands the records of `batch` not yet handed over to `pool`, unless fewer than `min_records`
  // wait or the previous write is still running. Starts the stream for segment `seq` when there
  // is none or it no longer matches the batch; a new stream frames its records in `spare_chunk`
  // and expects `commit_records` records when that is not 0 (see WalSegmentStream::expect_records).
  static void feed(std::unique_ptr<WalStreamFeed>& slot, const NamespaceContext& ns, base::ThreadPool& pool,
                   const StagedBatch& batch, std::uint64_t seq, std::vector<std::uint8_t>& spare_chunk,
                   std::size_t min_records = kMinRecords, std::uint64_t commit_records = 0);

  // At commit: the stream holding every record of `batch`, the last ones written here, or null
  // when there is no usable stream. Empties `slot`.
  static std::unique_ptr<WalSegmentStream> finish(std::unique_ptr<WalStreamFeed>& slot, base::ThreadPool& pool,
                                                  const StagedBatch& batch, std::uint64_t seq);

 private:
  // Whether the stream was started for a prefix of `batch` under sequence number `seq`.
  bool matches(const StagedBatch& batch, std::uint64_t seq) const;
  // Collects the write in flight (waiting for it when `wait`); false while it still runs.
  bool settle(base::ThreadPool& pool, bool wait);

  std::unique_ptr<WalSegmentStream> stream_;
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t covers_ = 0;  // records handed over
  std::vector<WalRecord> handed_;  // the records of the write in flight
  std::future<core::StorageResult<void>> pending_;
  bool failed_ = false;
};

}  // namespace korvel::storage
