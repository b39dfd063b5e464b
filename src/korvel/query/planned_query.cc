#include "korvel/query/planned_query.h"

#include <chrono>
#include <optional>

#include "korvel/core/profile.h"
#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/statistics_cache.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/optimize.h"
#include "korvel/procedures/procedure_call.h"
#include "korvel/query/explain_query.h"
#include "korvel/read/general_only.h"
#include "korvel/read/snapshot.h"
#include "korvel/query/write_query.h"

namespace korvel::query {
namespace {

// The result columns a plan names before it runs: those of the projection under any TopN and
// Distinct at its root. None when the root is something else; the rows decide then.
std::optional<std::vector<std::string>> projected_columns(const plan::LogicalPlan& root) {
  const plan::LogicalPlan* at = &root;
  while (true) {
    if (at->is<plan::TopN>()) {
      at = at->as<plan::TopN>().input_.get();
    } else if (at->is<plan::Distinct>()) {
      at = at->as<plan::Distinct>().input_.get();
    } else {
      break;
    }
  }
  if (!at->is<plan::Project>()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : at->as<plan::Project>().items_) names.push_back(item.name_);
  return names;
}

// A read plan over a fresh snapshot of committed data, reading through the client's caches, on the
// factorised executor when `factorize` is on.
exec::ExecResult<exec::walker::Rows> execute_read(const QueryTarget& target, const plan::LogicalPlan& plan,
                                                  const core::RuntimeMap& params, bool factorize) {
  read::Snapshot snapshot(target.store, target.session.context().paths.object_path().text(),
                          target.session.snapshot());
  if (target.caches) snapshot.set_caches(target.caches);
  const procedures::BuiltinProcedures procedures;
  auto run = [&] {
    return exec::guard_query_allocation([&] {
      return factorize ? exec::execute_factorized_rows(plan, snapshot, params, &procedures)
                       : exec::walker::box_execute(plan, snapshot, params, nullptr, &procedures);
    });
  };
  if (!core::profile_dump_enabled()) return run();
  const auto started = std::chrono::steady_clock::now();
  auto rows = run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  core::record_profile_sample("walker::execute", static_cast<unsigned __int128>(elapsed.count()));
  return rows;
}

}  // namespace

QueryResult<QueryOutput> run_planned(const QueryTarget& target, const cypher::Statement& statement,
                                     const core::RuntimeMap& params, const QuerySwitches& switches) {
  // The catalogue comes from the committed manifest, the one the read snapshot will see; the
  // queries of one manifest share it.
  const std::shared_ptr<const plan::StatisticsCatalogue> statistics =
      plan::statistics_for(target.session.manifest_view());
  const plan::StatisticsCatalogue& catalogue = *statistics;
  auto lowered = plan::lower_to_logical_plan(statement);
  if (!lowered) return std::unexpected(QueryError::lower(lowered.error().display()));
  plan::OptimizerSwitches optimizer_switches{switches.factorize, switches.general_only, {}};
  for (const auto& entry : params) optimizer_switches.given_parameters.insert(entry.first);
  // The executors and the reads see the switch in the query's thread-local slot (pool tasks of the
  // query install it again with its limits).
  const read::ScopedGeneralOnly general_only(switches.general_only);
  // EXPLAIN answers with the plan and runs nothing, writes included.
  if (statement.explain) return explain_statement(statement, std::move(*lowered), catalogue, optimizer_switches);
  const plan::LogicalPlan final_plan = plan::optimize_plan(std::move(*lowered), catalogue, optimizer_switches);
  std::optional<std::vector<std::string>> columns = projected_columns(final_plan);

  const bool writes = plan::contains_write_operator(final_plan);
  const procedures::BuiltinProcedures procedures;
  const exec::ScopedQueryMemory memory(switches.memory_budget_bytes.value_or(exec::default_query_memory_bytes()));
  auto rows = writes ? run_write_plan(target, final_plan, params, &procedures) : [&]() -> QueryResult<exec::walker::Rows> {
    auto read_rows = execute_read(target, final_plan, params, switches.factorize);
    if (!read_rows) return std::unexpected(QueryError::execution(read_rows.error().display()));
    return std::move(*read_rows);
  }();
  if (!rows) return std::unexpected(std::move(rows).error());
  QueryOutput out;
  // A write query that does not end in RETURN answers with nothing: its rows are only the
  // bindings its clauses passed along, not a result anyone asked for.
  if (writes && !statement.first.clauses.back().is<cypher::Clause::Return>()) return out;
  out.columns = columns ? std::move(*columns) : columns_of_first_row(*rows);
  out.rows = std::move(*rows);
  return out;
}

}  // namespace korvel::query
