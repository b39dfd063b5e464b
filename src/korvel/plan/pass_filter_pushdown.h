// Filter pushdown and the conjunct helpers other passes share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

// Appends a copy of every conjunct of `expr` (the operands of nested ANDs), left to right.
void split_conjuncts(const Expr& expr, std::vector<Expr>& out);

// The left-deep AND of the conjuncts; nothing for none, the conjunct itself for one. Each AND
// spans from the first conjunct's start to its right operand's end.
std::optional<Expr> conjoin(std::vector<Expr> conjuncts);

// Every name the expression mentions, names it binds for itself included.
void expr_variables(const Expr& expr, std::set<std::string>& names);

// Dissolves every Filter into its conjuncts and moves each as far down as the operators allow;
// property tests against literals that reach a node scan become scan predicates.
LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending = {});

}  // namespace korvel::plan
