// The schema statements the pipeline runs itself: SHOW INDEXES / SHOW CONSTRAINTS on the
// committed manifest, CREATE INDEX and CREATE CONSTRAINT ... IS UNIQUE through the session.
#pragma once

#include <optional>

#include "korvel/cypher/clause.h"
#include "korvel/query/run_cypher.h"

namespace korvel::query {

// The result of `clause` when it is one of the three runnable schema statements; none for any
// other clause, which goes on to lowering.
std::optional<QueryResult<QueryOutput>> run_schema_statement(const QueryTarget& target, const cypher::Clause& clause);

}  // namespace korvel::query
