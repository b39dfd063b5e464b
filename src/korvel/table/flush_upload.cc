#include "korvel/table/flush_upload.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "korvel/core/storage_allocation.h"
#include "korvel/table/flush_fanout.h"

namespace korvel::table {
namespace {

core::StorageError store_failure(const store::StoreError& e) { return core::StorageError::object_store(e.display()); }

core::StorageResult<void> upload_parts(store::ObjectStore& store, base::ThreadPool& pool,
                                       const store::ObjectPath& path, base::Bytes bytes) {
  auto started = store.put_multipart(path);
  if (!started) return std::unexpected(store_failure(started.error()));
  store::MultipartUpload& upload = **started;

  const std::size_t part_count = (bytes.size() + kMultipartThreshold - 1) / kMultipartThreshold;
  std::optional<store::StoreError> failure;
  {
    CompletionQueue<store::Result<void>> parts(pool);
    for (std::size_t i = 0; i < part_count && !failure; ++i) {
      const std::size_t offset = i * kMultipartThreshold;
      base::Bytes part = bytes.slice(offset, std::min<std::size_t>(kMultipartThreshold, bytes.size() - offset));
      parts.start([&upload, i, part = std::move(part)]() mutable { return upload.put_part(i, std::move(part)); });
      // A full window waits for one part; a failure then stops further parts.
      if (parts.in_flight() == kMultipartConcurrency) {
        store::Result<void> done = parts.next();
        if (!done) failure = std::move(done.error());
      }
    }
    bytes = base::Bytes();  // the parts hold what is still wanted
    while (parts.in_flight() > 0) {
      store::Result<void> done = parts.next();
      if (!done && !failure) failure = std::move(done.error());
    }
  }
  if (failure) {
    (void)upload.abort();  // what matters is the part's failure, not the abort's
    return std::unexpected(store_failure(*failure));
  }
  auto completed = upload.complete();
  if (!completed) return std::unexpected(store_failure(completed.error()));
  return {};
}

// An object written while it was built goes live under its name, create-only as a put would.
core::StorageResult<void> publish_streamed(store::StreamedPut& put) {
  auto published = put.publish();
  if (!published) return std::unexpected(store_failure(published.error()));
  return {};
}

}  // namespace

core::StorageResult<void> upload_sst(store::ObjectStore& store, base::ThreadPool& pool, const store::ObjectPath& path,
                                     base::Bytes bytes) {
  if (bytes.size() < kMultipartThreshold) {
    auto put = store.put(path, std::move(bytes), store::Create{});
    if (!put) return std::unexpected(store_failure(put.error()));
    return {};
  }
  return upload_parts(store, pool, path, std::move(bytes));
}

struct FlushUploads::State : std::enable_shared_from_this<State> {
  State(store::ObjectStore& store, base::ThreadPool& pool) : store(store), pool(pool) {}

  // Takes queued objects while the window has room, counting them as running; called with `mu`
  // held. The caller starts them once it has let go of `mu` (a pool that is shut down runs a task
  // at once, on the posting thread).
  std::vector<ObjectUpload> take_startable() {
    std::vector<ObjectUpload> out;
    while (running < kFlushUploadConcurrency && !queued.empty()) {
      ++running;
      out.push_back(std::move(queued.front()));
      queued.pop_front();
    }
    return out;
  }

  void start(std::vector<ObjectUpload> uploads) {
    for (ObjectUpload& next : uploads) {
      pool.post([self = shared_from_this(), upload = std::move(next)]() mutable {
        // The bytes are handed over, so that a store done reading them lets them go at once. A task
        // of the pool must not throw: a refused allocation is this upload's failure.
        core::StorageResult<void> done = core::guard_storage_allocation("a flush upload", [&] {
          if (upload.streamed) return publish_streamed(*upload.streamed);
          return upload_sst(self->store, self->pool, upload.path, std::move(upload.bytes));
        });
        upload = {};
        std::vector<ObjectUpload> startable;
        {
          std::lock_guard lock(self->mu);
          if (!done && !self->failure) self->failure = std::move(done.error());
          --self->running;
          startable = self->take_startable();
          self->cv.notify_all();
        }
        self->start(std::move(startable));
      });
    }
  }

  // Waits for every object queued; runs pool tasks meanwhile, as the uploads' parts may wait
  // for a worker.
  void drain() {
    while (true) {
      {
        std::unique_lock lock(mu);
        if (running == 0 && queued.empty()) return;
      }
      if (pool.run_one()) continue;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return running == 0 && queued.empty(); });
    }
  }

  store::ObjectStore& store;
  base::ThreadPool& pool;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ObjectUpload> queued;
  std::vector<store::ObjectPath> added;
  std::size_t running = 0;
  std::optional<core::StorageError> failure;
};

FlushUploads::FlushUploads(store::ObjectStore& store, base::ThreadPool& pool)
    : state_(std::make_shared<State>(store, pool)) {}

FlushUploads::~FlushUploads() { state_->drain(); }

void FlushUploads::add(FlushedTable& table) {
  std::vector<ObjectUpload> startable;
  {
    std::lock_guard lock(state_->mu);
    const auto queue = [&](ObjectUpload upload) {
      state_->added.push_back(upload.path);
      state_->queued.push_back(std::move(upload));
    };
    queue(ObjectUpload{table.object_path, std::move(table.bytes), std::move(table.streamed)});
    table.bytes = base::Bytes();
    if (table.bloom) queue(std::move(*table.bloom));
    for (ObjectUpload& sidecar : table.sidecars) queue(std::move(sidecar));
    table.sidecars.clear();
    startable = state_->take_startable();
  }
  state_->start(std::move(startable));
}

core::StorageResult<void> FlushUploads::finish() {
  state_->drain();
  std::lock_guard lock(state_->mu);
  if (state_->failure) return std::unexpected(std::move(*state_->failure));
  return {};
}

void FlushUploads::remove_added() {
  state_->drain();
  std::vector<store::ObjectPath> added;
  {
    std::lock_guard lock(state_->mu);
    added = std::exchange(state_->added, {});
  }
  for (const store::ObjectPath& path : added) (void)state_->store.delete_object(path);
}

core::StorageResult<void> upload_flush_objects(store::ObjectStore& store, base::ThreadPool& pool,
                                               std::span<const FlushedTable> tables) {
  FlushUploads uploads(store, pool);
  for (const FlushedTable& t : tables) {
    FlushedTable objects{.object_path = t.object_path, .bytes = t.bytes, .streamed = t.streamed, .bloom = t.bloom,
                         .sidecars = t.sidecars};
    uploads.add(objects);
  }
  return uploads.finish();
}

}  // namespace korvel::table
