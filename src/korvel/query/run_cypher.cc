/*
 * Takes a query text to its result: parse it, run a lone schema statement at once, and pass
 * anything else to run_planned with the parameters and switches. A text that does not parse
 * returns its error before the target is used.
 */
#include "korvel/query/run_cypher.h"

#include "korvel/base/env.h"
#include "korvel/cypher/parser.h"
#include "korvel/query/planned_query.h"
#include "korvel/query/schema_statements.h"

namespace korvel::query {

QuerySwitches QuerySwitches::from_environment() {
  QuerySwitches out{base::env_boolean_switch("KORVEL_FACTORIZE"), {},
                    base::env_boolean_switch("KORVEL_GENERAL_ONLY")};
  // An unset or unreadable value leaves the default budget.
  if (auto mib = base::env_u64_setting("KORVEL_QUERY_MEMORY_MIB")) {
    // Mebibytes become bytes by a shift of 20 bits, so 512 gives 536870912. A setting above 2^44 -
    // 1 would lose its top bits and wrap to a smaller budget, so it becomes the largest 64-bit
    // value instead.
    out.memory_budget_bytes = *mib > (UINT64_MAX >> 20) ? UINT64_MAX : *mib << 20;
  }
  return out;
}

std::vector<std::string> columns_of_first_row(const std::vector<core::Row>& rows) {
  std::vector<std::string> columns;
  if (!rows.empty())
    for (const auto& [name, value] : rows.front()) columns.push_back(name);
  return columns;
}

QueryResult<QueryOutput> run_cypher(const QueryTarget& target, std::string_view query, const core::RuntimeMap& params,
                                    const QuerySwitches& switches) {
  auto statement = cypher::parse_query(query);
  if (!statement) return std::unexpected(QueryError{QueryErrorClass::ValueError, statement.error().display()});
  // A schema statement runs here only alone: sole clause, sole single query, no EXPLAIN.
  if (statement->unions.empty() && !statement->explain && statement->first.clauses.size() == 1) {
    // A schema statement that failed also returns here, with its error; only an empty optional
    // falls through to planning.
    if (auto done = run_schema_statement(target, statement->first.clauses.front())) return std::move(*done);
  }
  return run_planned(target, *statement, params, switches);
}

}  // namespace korvel::query
