#include "korvel/query/planned_query.h"

#include <fmt/format.h>

#include "korvel/cypher/parse_error.h"

namespace korvel::query {
namespace {

std::string_view schema_statement_name(const cypher::Clause& clause) {
  using C = cypher::Clause;
  if (clause.is<C::Show>()) return "SHOW CONSTRAINTS / SHOW INDEXES";
  if (clause.is<C::CreateIndex>()) return "CREATE INDEX";
  if (clause.is<C::CreateVectorIndex>()) return "CREATE VECTOR INDEX";
  if (clause.is<C::CreateFulltextIndex>()) return "CREATE FULLTEXT INDEX";
  if (clause.is<C::CreateConstraint>()) return "CREATE CONSTRAINT";
  if (clause.is<C::DropIndex>()) return "DROP INDEX";
  if (clause.is<C::DropVectorIndex>()) return "DROP VECTOR INDEX";
  return {};
}

// Until the planner is linked in, lowering refuses every statement: schema clauses with their
// own texts, anything else as a feature this build does not have.
std::optional<std::string> lower(const cypher::Statement& statement) {
  auto refuse_schema = [](const cypher::SingleQuery& q) -> std::optional<std::string> {
    for (const auto& clause : q.clauses)
      if (auto refused = schema_clause_lower_error(clause)) return refused;
    return std::nullopt;
  };
  if (auto refused = refuse_schema(statement.first)) return refused;
  for (const auto& part : statement.unions)
    if (auto refused = refuse_schema(part.query)) return refused;
  return fmt::format("UnsupportedFeature: query plans are not available: only schema statements run at {}",
                     cypher::format_span(statement.span));
}

}  // namespace

std::optional<std::string> schema_clause_lower_error(const cypher::Clause& clause) {
  const std::string_view name = schema_statement_name(clause);
  if (name.empty()) return std::nullopt;
  return fmt::format(
      "UnsupportedFeature: {} is a schema command and must be the sole statement; it cannot be lowered to a query "
      "plan at {}",
      name, cypher::format_span(clause.span));
}

QueryResult<QueryOutput> run_planned(const QueryTarget&, const cypher::Statement& statement, const core::RuntimeMap&,
                                     const QuerySwitches&) {
  // Statistics from a committed snapshot, lowering, the optimizer rounds (KORVEL_WCOJ and
  // KORVEL_FACTORIZE from `switches`), then either the write executor inside
  // exec::ScopedQueryLimits (limits always absent from Python) followed by a commit, or a read
  // executor on a snapshot reading through `target.caches`.
  if (auto refused = lower(statement)) return std::unexpected(QueryError::lower(*refused));
  return QueryOutput{};
}

}  // namespace korvel::query
