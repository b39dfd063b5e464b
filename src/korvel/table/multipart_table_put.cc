/*
 * Buffers appended bytes and passes them to an object store in parts uploaded on a thread pool.
 * append sends parts only while two whole parts are held, overwrite patches what is still held,
 * and publish either puts the buffer as one object or sends the rest and completes the upload.
 * Failures of parts surface late, in a later send or in publish, because results are collected
 * from a completion queue.
 */
#include "korvel/table/multipart_table_put.h"

#include <algorithm>

#include "korvel/table/flush_fanout.h"
#include "korvel/table/flush_upload.h"

namespace korvel::table {

struct MultipartTablePut::Parts {
  explicit Parts(base::ThreadPool& pool) : queue(pool) {}
  CompletionQueue<store::Result<void>> queue;
  std::size_t next_index = 0;
  std::optional<store::StoreError> failure;

  // Takes one finished part's result, remembering the first failure.
  void take_one() {
    store::Result<void> done = queue.next();
    if (!done && !failure) failure = std::move(done.error());
  }
  void take_all() {
    while (queue.in_flight() > 0) take_one();
  }
};

MultipartTablePut::MultipartTablePut(store::ObjectStore& store, base::ThreadPool& pool, store::ObjectPath path)
    : store_(store), pool_(pool), path_(std::move(path)) {}

MultipartTablePut::~MultipartTablePut() {
  // Running parts hold a reference to the upload, so they must finish before it is aborted and
  // destroyed.
  if (parts_) parts_->take_all();
  if (upload_ && !finished_) (void)upload_->abort();
}

store::Result<void> MultipartTablePut::send(std::size_t n) {
  if (!upload_) {
    auto started = store_.put_multipart(path_);
    if (!started) return std::unexpected(std::move(started.error()));
    upload_ = std::move(*started);
    parts_ = std::make_unique<Parts>(pool_);
  }
  if (parts_->failure) return std::unexpected(*parts_->failure);
  // The part gets its own copy because held_ may be extended, compacted or freed while the upload
  // runs.
  base::Bytes part = base::Bytes::copy_of(std::span<const std::uint8_t>(held_).subspan(held_at_, n));
  held_at_ += n;
  sent_ += n;
  store::MultipartUpload& upload = *upload_;
  // The index is taken here on the calling thread, so parts are numbered in file order however
  // they finish.
  parts_->queue.start([&upload, i = parts_->next_index++, part = std::move(part)]() mutable {
    return upload.put_part(i, std::move(part));
  });
  // A full window waits for one part; its failure stops the put.
  if (parts_->queue.in_flight() == kMultipartConcurrency) parts_->take_one();
  if (parts_->failure) return std::unexpected(*parts_->failure);
  return {};
}

store::Result<void> MultipartTablePut::append(std::span<const std::uint8_t> bytes) {
  if (finished_) return std::unexpected(store::StoreError::generic(store_.display(), "append to a published put"));
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  // A part goes once a whole part more than it is held: the file's last part stays.
  while (held_.size() - held_at_ >= 2 * kMultipartThreshold) KORVEL_TRY(send(kMultipartThreshold));
  // With 3.2 parts held, two go out and 1.2 stay; the sent prefix is then erased so that the
  // buffer does not grow with the file.
  if (held_at_ >= kMultipartThreshold) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_at_));
    held_at_ = 0;
  }
  return {};
}

store::Result<void> MultipartTablePut::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // sent_ is the file offset of the first held byte. Checking offset against it first, and
  // subtracting instead of adding, keeps these unsigned comparisons from wrapping.
  const std::uint64_t held = held_.size() - held_at_;
  if (offset < sent_ || offset - sent_ > held || bytes.size() > held - (offset - sent_))
    return std::unexpected(
        store::StoreError::generic(store_.display(), "a streamed table put overwrote bytes it no longer holds"));
  std::copy(bytes.begin(), bytes.end(), held_.begin() + static_cast<std::ptrdiff_t>(held_at_ + (offset - sent_)));
  return {};
}

store::Result<store::PutResult> MultipartTablePut::publish() {
  if (finished_) return std::unexpected(store::StoreError::generic(store_.display(), "a put published twice"));
  if (!upload_) {
    finished_ = true;
    std::vector<std::uint8_t> whole(held_.begin() + static_cast<std::ptrdiff_t>(held_at_), held_.end());
    held_ = {};
    return store_.put(path_, base::Bytes::from_vector(std::move(whole)), store::Create{});
  }
  // Every part is a whole part but the last.
  store::Result<void> sent;
  // After a successful append less than two parts remain: 1.2 parts go out as one whole part and
  // one of 0.2.
  while (sent && held_.size() - held_at_ > 0)
    sent = send(std::min<std::size_t>(kMultipartThreshold, held_.size() - held_at_));
  held_ = {};
  // Every result must be in before the upload is completed or aborted, and a part may fail only
  // now, after the last send succeeded.
  parts_->take_all();
  finished_ = true;
  if (!sent || parts_->failure) {
    (void)upload_->abort();  // what matters is the part's failure
    return std::unexpected(sent ? *parts_->failure : sent.error());
  }
  return upload_->complete();
}

}  // namespace korvel::table
