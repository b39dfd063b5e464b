#include "korvel/table/flush_upload.h"

#include <optional>
#include <vector>

#include "korvel/table/flush_fanout.h"

namespace korvel::table {
namespace {

core::StorageError store_failure(const store::StoreError& e) { return core::StorageError::object_store(e.display()); }

core::StorageResult<void> upload_parts(store::ObjectStore& store, base::ThreadPool& pool,
                                       const store::ObjectPath& path, const base::Bytes& bytes) {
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

}  // namespace

core::StorageResult<void> upload_sst(store::ObjectStore& store, base::ThreadPool& pool, const store::ObjectPath& path,
                                     const base::Bytes& bytes) {
  if (bytes.size() < kMultipartThreshold) {
    auto put = store.put(path, bytes, store::Create{});
    if (!put) return std::unexpected(store_failure(put.error()));
    return {};
  }
  return upload_parts(store, pool, path, bytes);
}

core::StorageResult<void> upload_flush_objects(store::ObjectStore& store, base::ThreadPool& pool,
                                               std::span<const FlushedTable> tables) {
  std::vector<const ObjectUpload*> uploads;
  std::vector<ObjectUpload> table_objects;
  table_objects.reserve(tables.size());
  for (const FlushedTable& t : tables) {
    table_objects.push_back(ObjectUpload{t.object_path, t.bytes});
    uploads.push_back(&table_objects.back());
    if (t.bloom) uploads.push_back(&*t.bloom);
    for (const ObjectUpload& sidecar : t.sidecars) uploads.push_back(&sidecar);
  }

  std::optional<core::StorageError> first_failure;
  auto record = [&](core::StorageResult<void> done) {
    if (!done && !first_failure) first_failure = std::move(done.error());
  };
  CompletionQueue<core::StorageResult<void>> running(pool);
  for (const ObjectUpload* upload : uploads) {
    if (running.in_flight() == kFlushUploadConcurrency) record(running.next());
    running.start([&store, &pool, upload] { return upload_sst(store, pool, upload->path, upload->bytes); });
  }
  while (running.in_flight() > 0) record(running.next());
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace korvel::table
