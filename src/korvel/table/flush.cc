#include "korvel/table/flush.h"

#include <fmt/format.h>

#include <utility>

#include "korvel/base/result.h"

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

}  // namespace

core::StorageResult<FlushOutcome> flush_memtable(storage::WriterSession& session, const core::Schema& schema,
                                                 const FlushReadHooks& hooks) {
  KORVEL_TRY(session.commit_batch());

  storage::Memtable frozen = session.take_memtable();
  auto written = write_level0_files(session, schema, frozen);
  if (!written) {
    session.restore_memtable(std::move(frozen));
    return std::unexpected(std::move(written.error()));
  }
  if (written->installed) session.install_flushed(std::move(*written->installed));
  prune_read_side(session, hooks);
  return std::move(written->outcome);
}

}  // namespace korvel::table
