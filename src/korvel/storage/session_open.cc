// Opening a namespace: find or create its current manifest, take it over for this writer, and
// rebuild the memtable and the counters the session continues from.
#include <utility>

#include "korvel/base/env.h"
#include "korvel/base/result.h"
#include "korvel/core/storage_allocation.h"
#include "korvel/storage/manifest_bootstrap.h"
#include "korvel/storage/manifest_maintenance.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/namespace_gc.h"
#include "korvel/storage/recovery.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

// The namespace's current version and the identity this session writes under.
core::StorageResult<Takeover> claim_namespace(const NamespaceContext& ns) {
  auto resolved = resolve_current_manifest(ns);
  if (resolved) {
    KORVEL_TRY(check_wal_descriptors(resolved->manifest));
    return manifest_maintenance(ns);
  }
  if (!resolved.error().store_not_found) return std::unexpected(std::move(resolved.error().error));
  // Nothing installed yet. Version 0 names one fresh id and the session writes under another.
  KORVEL_ASSIGN_OR_RETURN(CurrentManifest installed, bootstrap_namespace(ns, base::Uuid::new_v7()));
  const std::uint64_t epoch = installed.manifest.epoch_;
  return Takeover{std::move(installed), WriterIdentity{base::Uuid::new_v7(), epoch}};
}

}  // namespace

core::StorageResult<WriterSession> WriterSession::open(NamespaceContext ns, std::shared_ptr<base::ThreadPool> io_pool) {
  // Replaying a large log may ask more than the machine has: the open then fails, and the store
  // stays as it was (the takeover changes no data).
  return core::guard_storage_allocation("an open", [&]() -> core::StorageResult<WriterSession> {
    KORVEL_ASSIGN_OR_RETURN(Takeover takeover, claim_namespace(ns));
    KORVEL_ASSIGN_OR_RETURN(Recovered recovered, recover_memtable(ns, takeover.installed.manifest));
    KORVEL_ASSIGN_OR_RETURN(std::uint64_t next_wal_seq, next_wal_sequence(ns));

    WriterSession s(std::move(ns));
    // A commit hands three puts to the pool while it writes the manifest body itself.
    s.io_pool_ = io_pool ? std::move(io_pool) : std::make_shared<base::ThreadPool>(3);
    s.gc_memo_ = std::make_shared<GcMemo>();
    s.labels_ = takeover.installed.manifest.label_dict_;
    s.set_current(std::move(takeover.installed));
    s.writer_ = takeover.writer;
    s.lsn_ = LsnCounter(recovered.next_lsn);
    s.next_wal_seq_ = next_wal_seq;
    s.memtable_ = std::move(recovered.memtable);
    s.published_ = s.memtable_.view();
    s.snapshot_every_ = base::env_u64_setting(kSnapshotEveryVariable).value_or(0);
    // What earlier sessions left for no reader goes now. Only a shortcut for the store's size: the
    // open does not fail with it, and the next flush collects again.
    (void)s.collect_garbage();
    return s;
  });
}

}  // namespace korvel::storage
