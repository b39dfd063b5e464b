// The writer session's side of a flush: handing its memtable over, taking it back after a failed
// flush, installing the version a successful flush committed, and freeing the flushed memtable.
#include <future>
#include <system_error>
#include <utility>

#include "korvel/base/free_memory.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {

Memtable WriterSession::take_memtable() {
  settle_memtable();
  return std::exchange(memtable_, Memtable{});
}

void WriterSession::restore_memtable(Memtable frozen) {
  settle_memtable();
  // The flush holds the session for its whole run, so nothing is normally live: take it back whole.
  if (memtable_.entry_count() == 0) {
    memtable_ = std::move(frozen);
    return;
  }
  for (const auto& [key, entry] : frozen.map()) {
    const MemEntry* live = memtable_.map().find(key);
    if (live && live->lsn >= entry.lsn) continue;
    memtable_.insert(key, entry.lsn, entry.op);
  }
}

void WriterSession::release_flushed(Memtable flushed, bool return_memory) {
  if (flushed_release_.valid()) flushed_release_.wait();
  if (!return_memory) {
    flushed.clear();
    return;
  }
  // Shared, so that the memtable is still at hand here should no thread be had.
  auto held = std::make_shared<Memtable>(std::move(flushed));
  const auto release = [held] {
    held->clear();
    base::release_free_memory();
  };
  try {
    flushed_release_ = std::async(std::launch::async, release);
  } catch (const std::system_error&) {
    release();
  }
}

void WriterSession::install_flushed(CurrentManifest installed) {
  settle_memtable();
  set_current(std::move(installed));
  published_ = memtable_.view();
}

}  // namespace korvel::storage
