// Putting a flush's objects into the store: every table, bloom side-car and index side-car, a
// few at a time. Small objects go up as one create-only put, large ones as multipart uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "korvel/base/bytes.h"
#include "korvel/base/thread_pool.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/object_store.h"
#include "korvel/table/flush_table.h"

namespace korvel::table {

inline constexpr std::size_t kFlushUploadConcurrency = 4;
// Objects of at least this many bytes go up in parts of this size (the last holds the rest).
inline constexpr std::uint64_t kMultipartThreshold = 5242880;
inline constexpr std::size_t kMultipartConcurrency = 8;

// Puts one object. Below the threshold the put is create-only, so an object already at `path`
// fails it; a multipart upload overwrites. A failed multipart upload is aborted. The bytes are
// handed to the store, which may let them go before the put returns.
core::StorageResult<void> upload_sst(store::ObjectStore& store, base::ThreadPool& pool, const store::ObjectPath& path,
                                     base::Bytes bytes);

// Puts every object of `tables` in table order (table, bloom, other side-cars). Every upload runs
// to its end whatever the others do; the first failure to finish is returned.
core::StorageResult<void> upload_flush_objects(store::ObjectStore& store, base::ThreadPool& pool,
                                               std::span<const FlushedTable> tables);

// The same uploads, started while the flush still builds: objects go up in the order they are
// added, at most kFlushUploadConcurrency at once, and each object's bytes are let go as soon as it
// is up. Every upload runs to its end whatever the others do; finish() gives the first failure to
// finish.
class FlushUploads {
 public:
  FlushUploads(store::ObjectStore& store, base::ThreadPool& pool);
  FlushUploads(const FlushUploads&) = delete;
  FlushUploads& operator=(const FlushUploads&) = delete;
  ~FlushUploads();  // waits for every upload started

  // Queues the table's objects (table, bloom, other side-cars), taking their bytes out of it.
  void add(FlushedTable& table);
  // Waits for every object added.
  core::StorageResult<void> finish();
  // Deletes every object added, once its upload ended: a flush that failed before any manifest
  // named them leaves nothing behind. A failed deletion is left to the namespace's collection.
  void remove_added();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::table
