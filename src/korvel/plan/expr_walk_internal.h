// Iterative walks over expressions shared by lowering and the plan utilities. They keep an
// explicit stack, so a long operator chain (`a OR b OR ...`) never deepens the call stack.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/expr.h"
#include "korvel/cypher/pattern.h"

namespace korvel::plan {

using cypher::Expr;

// Which children of an expression a walk enters.
enum class ExprChildren {
  // Operators, accesses, calls, CASE, list and map literals.
  kScalar,
  // kScalar, and the list of a comprehension or quantifier (not its body).
  kComprehensionLists,
  // kScalar, and every part of a list comprehension or quantifier; not EXISTS forms or patterns.
  kComprehensions,
  // Everything: comprehensions, quantifiers, patterns (property values) and EXISTS bodies.
  kEverything,
};

// Appends the direct children of `expr` that `which` enters, in written order.
void expr_children(const Expr& expr, ExprChildren which, std::vector<const Expr*>& out);

// Visits `expr` and the nodes below it that `which` enters, depth first and left to right.
// `visit` returns false to stop the walk; the walk then returns false.
bool walk_expr(const Expr& expr, ExprChildren which, const std::function<bool(const Expr&)>& visit);

// Whether the path variable of an EXISTS subquery's pattern or of a pattern comprehension counts
// as a name of the expression.
enum class ExistsPathNames { kInclude, kSkip };

// Whether a variable that is an operand of = or <> whose other operand is a variable too counts:
// such a comparison reads the values' identity alone (nodes by id, relationships by type and ends).
enum class IdentityComparisons { kCount, kSkip };

// Every name an expression uses or binds anywhere inside it: variables, comprehension and
// quantifier variables, and the variables of the patterns it holds.
void collect_all_expr_names(const Expr& expr, std::set<std::string>& names,
                            ExistsPathNames exists_paths = ExistsPathNames::kInclude,
                            IdentityComparisons identity = IdentityComparisons::kCount);
void collect_pattern_names(const cypher::PatternElement& pattern, std::set<std::string>& names);
void collect_path_names(const cypher::PathPattern& path, std::set<std::string>& names);
void collect_match_names(const cypher::MatchClause& match, std::set<std::string>& names);

// The height of the expression tree (a leaf has height 1), patterns and bodies included.
std::size_t expr_height(const Expr& expr);

}  // namespace korvel::plan
