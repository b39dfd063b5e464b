#include "korvel/table/flush.h"

#include <fmt/format.h>

#include <utility>

#include "korvel/base/free_memory.h"
#include "korvel/base/result.h"
#include "korvel/core/storage_allocation.h"
#include "korvel/storage/namespace_gc.h"

namespace korvel::table {
namespace {

void prune_read_side(const storage::WriterSession& session, const FlushReadHooks& hooks) {
  if (hooks.prune_path_caches) {
    const std::string root = session.context().paths.object_path().text();
    std::unordered_set<std::string> live;
    for (const auto& sst : session.current().manifest.ssts_) live.insert(fmt::format("{}/{}", root, sst.path_));
    hooks.prune_path_caches(root, live);
  }
  if (hooks.clear_table_memo) hooks.clear_table_memo();
}

// Flushes of fewer entries leave too little behind to be worth a walk over the heap.
constexpr std::size_t kReturnMemoryEntries = 1 << 20;

}  // namespace

core::StorageResult<FlushOutcome> flush_memtable(storage::WriterSession& session, const core::Schema& schema,
                                                 const FlushReadHooks& hooks) {
  KORVEL_TRY(session.commit_batch());

  storage::Memtable frozen = session.take_memtable();
  const bool large = frozen.entry_count() >= kReturnMemoryEntries;
  // The tables are built beside the memtable, so whatever the writes before left free goes first.
  if (large) base::release_free_memory();
  // A refused allocation fails the flush as any other error does: the entries go back.
  auto written = core::guard_storage_allocation("flush", [&] { return write_level0_files(session, schema, frozen); });
  if (!written) {
    session.restore_memtable(std::move(frozen));
    // A manifest put may have taken effect although it failed: the session learns which before
    // it writes again.
    session.note_uncertain_write();
    return std::unexpected(std::move(written.error()));
  }
  if (written->installed) session.install_flushed(std::move(*written->installed));
  prune_read_side(session, hooks);
  // What the flush superseded, and whatever failed flushes and commits left, goes. The flush has
  // succeeded whatever the collection meets; the next one tries again.
  if (written->installed) (void)session.collect_garbage();
  // A large memtable leaves most of the process's heap free but still mapped: it is handed back
  // once the memtable is freed, beside whatever the caller does next.
  session.release_flushed(std::move(frozen), large);
  return std::move(written->outcome);
}

}  // namespace korvel::table
