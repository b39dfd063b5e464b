// Expressions printed back as Cypher text: the names of unaliased RETURN and WITH items. The text
// is canonical rather than faithful: every operator application is parenthesised, keywords are
// upper case and strings are re-quoted with single quotes.
#pragma once

#include <string>
#include <vector>

#include "korvel/cypher/expr.h"
#include "korvel/cypher/ident.h"

namespace korvel::plan {

std::string expr_to_cypher(const cypher::Expr& expr);

// The name of an unaliased RETURN or WITH item: the canonical text, except that label tests are
// named as written (n:A rather than the call they are parsed into).
std::string expr_to_column_name(const cypher::Expr& expr);

// The raw names of `parts` joined with "." (never with backticks): a function call's name.
std::string join_names(const std::vector<cypher::Ident>& parts);

}  // namespace korvel::plan
