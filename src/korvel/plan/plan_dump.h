// A stable, indented text of a plan: one operator per line, children indented below their
// parent (a hundred levels at most; deeper lines carry their depth as "[depth] "). Expressions
// print as `expr_to_cypher` gives them. Used by golden tests and EXPLAIN.
#pragma once

#include <string>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

std::string dump_plan(const LogicalPlan& plan);

// The operator's own fields (labels, types, variables, predicates, keys) as its line of the dump
// shows them after the name; empty for an operator without fields.
std::string operator_details(const LogicalPlan& plan);

}  // namespace korvel::plan
