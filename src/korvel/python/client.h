// The Client record: everything one open namespace needs, held by the Python object.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "korvel/base/fifo_lock.h"
#include "korvel/base/thread_pool.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/store/object_store.h"
#include "korvel/python/error_value.h"
#include "korvel/python/py.h"

namespace korvel::python {

// The session behind its lock. Every storage call and query of a client holds `lock` for its
// whole work; waiters are served first come, first served.
struct SessionHolder {
  explicit SessionHolder(storage::WriterSession s) : session(std::move(s)) {}
  base::FifoMutex lock;
  storage::WriterSession session;
};

struct ClientRecord {
  std::shared_ptr<base::ThreadPool> pool;  // fan-out I/O of commits, flushes and ranged reads
  std::shared_ptr<SessionHolder> session;
  read::StoreHandle store;  // the store with its process-unique identity for cache keys
  store::NamespacePaths paths;
  std::shared_ptr<read::CacheSet> caches;  // this client's table-object and row-group caches
  // The table index of the last manifest version read, reused until a commit or flush makes a
  // new version. Touched only under the session lock.
  std::uint64_t index_version = 0;
  std::shared_ptr<const read::SstIndex> index{};

  // Released in this order: the pool is joined before anything its tasks could touch goes away.
  ~ClientRecord() {
    if (pool) pool->shutdown();
    pool.reset();
    session.reset();
    store.store.reset();
    caches.reset();
  }
};

// The record behind `self`, or nullptr with TypeError set when `self` is not a Client.
ClientRecord* client_record(PyObject* self);

// Runs `work(session)` holding the session lock. `work` returns a std::expected whose error is a
// StorageError; it becomes RuntimeError "korvel storage error: ...".
template <class Work>
auto with_session(ClientRecord& client, Work&& work) {
  std::lock_guard guard(client.session->lock);
  return work(client.session->session);
}

// A read view of the committed state, reading through the client's own caches. Call it while
// holding the session lock.
std::unique_ptr<read::Snapshot> client_snapshot(ClientRecord& client, const storage::WriterSession& session);

}  // namespace korvel::python
