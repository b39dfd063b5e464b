// Every statement that is not a runnable schema statement: statistics, lowering, the optimizer
// rounds and the executors. Lowering, the optimizer and the executors plug in here, one call each.
#pragma once

#include "korvel/cypher/clause.h"
#include "korvel/query/run_cypher.h"

namespace korvel::query {

QueryResult<QueryOutput> run_planned(const QueryTarget& target, const cypher::Statement& statement,
                                     const core::RuntimeMap& params, const QuerySwitches& switches);

// The refusal of a schema clause that reached lowering (not the sole clause of the sole single
// query, or under EXPLAIN): "UnsupportedFeature: <statement> is a schema command and must be the
// sole statement; it cannot be lowered to a query plan at [s..e)". None for other clauses.
std::optional<std::string> schema_clause_lower_error(const cypher::Clause& clause);

}  // namespace korvel::query
