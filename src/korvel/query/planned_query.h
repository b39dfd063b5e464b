// Every statement that is not a runnable schema statement: statistics, lowering, the optimizer
// rounds and the executors. Lowering, the optimizer and the executors plug in here, one call each.
#pragma once

#include "korvel/cypher/clause.h"
#include "korvel/query/run_cypher.h"

namespace korvel::query {

QueryResult<QueryOutput> run_planned(const QueryTarget& target, const cypher::Statement& statement,
                                     const core::RuntimeMap& params, const QuerySwitches& switches);

}  // namespace korvel::query
