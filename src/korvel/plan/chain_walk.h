// Starting a pattern at another of its nodes: a chain of plain hops from a scan, walked the other
// way from the node the passes found narrower (a lookup, a bound node, a selective scan), and the
// tests that may then move above it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "korvel/plan/logical_plan.h"

namespace korvel::plan {

// A chain of hops, top down, each from the node the one below reaches, with the tests between them
// and the nodes and relationships they bind.
struct Chain {
  std::vector<const Expand*> hops;
  std::vector<Expr> tests;
  std::set<std::string> elements;
};

// Walks down from `at` through Filters and hops the chain may walk the other way, adding them to
// `chain`; the operator below them, or null where a hop cannot be walked back or breaks the chain.
LogicalPlan* collect_chain(LogicalPlan* at, Chain& chain);

// The scan a chain of hops starts from, where `top` heads one (through filters and hops that may
// walk back) down to a scan the lowest hop leaves from; the scan's node joins the chain's elements.
// Null where `top` heads no such chain.
const NodeScan* chain_from_scan(LogicalPlan* top, Chain& chain);

// Tests that `last`'s target carries its labels beyond the first, which a scan or lookup of that
// node by its first label leaves untested.
void add_other_label_tests(const Expand& last, std::vector<Expr>& tests);

// The hops walked the other way, from `start` (which binds the top hop's target) down to the
// scanned node, each taking the labels and properties its target had where the chain met it.
LogicalPlan walked_back(LogicalPlan start, const std::vector<const Expand*>& hops, const NodeScan& scan);

// Whether evaluating `e` on any row can never fail, when `elements` are nodes or relationships
// (or null): comparisons, logic and null tests of literals, variables, their properties and labels.
// A parameter the query was not given, arithmetic (overflow, division by zero), a property of a value
// that may have none: those may fail.
bool cannot_fail(const Expr& e, const std::set<std::string>& elements, const std::set<std::string>& given);
bool all_cannot_fail(const std::vector<Expr>& tests, const std::set<std::string>& elements,
                     const std::set<std::string>& given);

// `plan` under one Filter of the conjunction of `tests`; `plan` itself for none.
LogicalPlan filtered(LogicalPlan plan, std::vector<Expr> tests);
// The scan's predicates as tests of its node.
void add_scan_tests(const NodeScan& scan, std::vector<Expr>& tests);

}  // namespace korvel::plan
