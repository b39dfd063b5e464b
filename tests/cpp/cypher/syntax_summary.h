// Compact text renderings of syntax trees for table-driven parser tests. Expressions print as
// s-expressions, patterns as Cypher-like text, clauses as keyword plus parts.
#pragma once

#include <string>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/expr.h"
#include "korvel/cypher/parse_error.h"
#include "korvel/cypher/pattern.h"

namespace korvel::cypher::testing {

std::string summarize(const Expr& expr);
std::string summarize(const PatternElement& element);
std::string summarize(const PathPattern& path);
std::string summarize(const Clause& clause);
std::string summarize(const Statement& statement);

// "Kind: message [start..end)" plus " hint: ..." when there is one.
std::string summarize(const ParseError& error);

}  // namespace korvel::cypher::testing
