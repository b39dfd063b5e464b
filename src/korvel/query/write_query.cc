#include "korvel/query/write_query.h"

#include "korvel/exec/query_memory.h"
#include "korvel/exec/write/write_executor.h"
#include "korvel/read/commit_claim.h"
#include "korvel/read/read_deadline.h"

namespace korvel::query {

QueryResult<std::vector<core::Row>> run_write_plan(const QueryTarget& target, const plan::LogicalPlan& plan,
                                                   const core::RuntimeMap& params,
                                                   const exec::ProcedureRunner* procedures) {
  storage::WriterSession& session = target.session;
  const storage::WriterSession::StagedSavepoint savepoint = session.staged_savepoint();
  const exec::WriteTarget write_target{session, target.store, target.caches, procedures};
  auto rows = exec::guard_query_allocation([&] { return exec::execute_write(plan, write_target, params); });
  if (!rows) {
    session.rollback_to(savepoint);
    return std::unexpected(QueryError::execution(rows.error().display()));
  }
  // A caller that gave up while the last rows ran must not find its writes committed after all;
  // once claimed, a later cancel is refused instead.
  if (!read::claim_commit()) {
    session.rollback_to(savepoint);
    return std::unexpected(QueryError::execution(exec::ExecError::timeout().display()));
  }
  if (auto committed = session.commit_batch(); !committed) {
    session.rollback_to(savepoint);
    return std::unexpected(QueryError::execution(exec::ExecError(committed.error()).display()));
  }
  return std::move(*rows);
}

}  // namespace korvel::query
