#include "korvel/storage/wal_stream_feed.h"

#include <chrono>
#include <utility>
#include <vector>

#include "korvel/store/namespace_paths.h"

namespace korvel::storage {

WalStreamFeed::~WalStreamFeed() {
  if (pending_.valid()) pending_.wait();
}

bool WalStreamFeed::matches(const StagedBatch& batch, std::uint64_t seq) const {
  return seq_ == seq && generation_ == batch.generation() && covers_ <= batch.size();
}

bool WalStreamFeed::settle(base::ThreadPool& pool, bool wait) {
  if (!pending_.valid()) return true;
  if (wait)
    pool.wait(pending_);
  else if (pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return false;
  if (!pending_.get()) failed_ = true;
  return true;
}

void WalStreamFeed::feed(std::unique_ptr<WalStreamFeed>& slot, const NamespaceContext& ns, base::ThreadPool& pool,
                         const StagedBatch& batch, std::uint64_t seq, std::vector<std::uint8_t>& spare_chunk,
                         std::size_t min_records, std::uint64_t commit_records) {
  if (slot && !slot->matches(batch, seq)) slot.reset();
  if (!slot) {
    if (batch.size() < min_records) return;
    auto put = ns.store->begin_streamed_put(store::wal_segment_path(ns.paths, seq), store::Create{});
    // The commit writes the segment the usual way, which reports whatever is wrong.
    if (!put) return;
    auto stream = std::make_unique<WalSegmentStream>(std::move(*put), std::exchange(spare_chunk, {}));
    if (commit_records != 0) stream->expect_records(commit_records);
    slot = std::make_unique<WalStreamFeed>(std::move(stream), seq, batch.generation());
  }
  WalStreamFeed& f = *slot;
  // After a failed write the batch is left to the commit, which writes it the usual way.
  if (!f.settle(pool, false) || f.failed_) return;
  if (batch.size() - f.covers_ < min_records) return;
  // Handles on the payloads, not copies of them: the batch's list may grow (and move) meanwhile.
  // The list of the write before is empty by now and its room is reused.
  f.handed_.assign(batch.wal_records().begin() + static_cast<std::ptrdiff_t>(f.covers_), batch.wal_records().end());
  f.covers_ = batch.size();
  f.pending_ = pool.submit([stream = f.stream_.get(), records = &f.handed_]() {
    auto appended = stream->append(*records);
    // Let go of the records before the result is seen: once the batch is committed, its record
    // memory is reused only when nothing else holds it.
    records->clear();
    return appended;
  });
}

std::unique_ptr<WalSegmentStream> WalStreamFeed::finish(std::unique_ptr<WalStreamFeed>& slot, base::ThreadPool& pool,
                                                        const StagedBatch& batch, std::uint64_t seq) {
  std::unique_ptr<WalStreamFeed> f = std::move(slot);
  if (!f) return nullptr;
  f->settle(pool, true);
  if (f->failed_ || !f->matches(batch, seq)) return nullptr;
  const auto rest = std::span(batch.wal_records()).subspan(f->covers_);
  if (!rest.empty() && !f->stream_->append(rest)) return nullptr;
  return std::move(f->stream_);
}

}  // namespace korvel::storage
