// The writer session's side of a flush: handing its memtable over, taking it back after a failed
// flush, and installing the version a successful flush committed.
#include <utility>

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

void WriterSession::install_flushed(CurrentManifest installed) {
  settle_memtable();
  set_current(std::move(installed));
  published_ = memtable_.view();
}

}  // namespace korvel::storage
