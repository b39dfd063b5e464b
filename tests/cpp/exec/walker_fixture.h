// A real writer session with a small graph of persons, and queries run through parsing, lowering
// and the read executor, their rows rendered as text for exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../read/session_world.h"
#include "korvel/cypher/parser.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/lower.h"

namespace korvel::exec::testing {

inline core::NodeId person_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x40;
  b[15] = n;
  return core::NodeId::from_bytes(b);
}

// A value as a cell: nodes by their name property, everything else in its debug form.
inline std::string cell_text(const core::RuntimeValue& v) {
  if (const core::NodeValue* node = v.node_if()) {
    auto it = node->properties_.find("name");
    return it == node->properties_.end() ? "node" : "(" + it->second.debug() + ")";
  }
  return v.debug();
}

// "a=Integer(1) b=String(\"x\")" per row, rows joined by " | "; "error: <display>" on failure.
inline std::string rows_text(const ExecResult<walker::Rows>& rows) {
  if (!rows) return "error: " + rows.error().display();
  std::string out;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i) out += " | ";
    bool first = true;
    for (const auto& [name, value] : (*rows)[i]) {
      if (!first) out += ' ';
      first = false;
      out += name + "=" + cell_text(value);
    }
  }
  return out;
}

// The expression of `RETURN <text>`.
inline cypher::Expr expr_of(const std::string& text) {
  auto statement = cypher::parse_query("RETURN " + text);
  EXPECT_TRUE(statement.has_value());
  return statement->first.clauses.at(0).as<cypher::Clause::Return>().projection.items.at(0).expr;
}

class WalkerWorld : public read::testing::SessionWorld {
 public:
  WalkerWorld() : SessionWorld("walk", core::Schema{}) {}

  void person(std::uint8_t n, core::PropertyMap p) { upsert(person_id(n), "Person", std::move(p)); }

  std::string run(const std::string& query, const Params& params = {}) {
    auto statement = cypher::parse_query(query);
    if (!statement) return "parse error: " + statement.error().message;
    auto plan = plan::lower_to_logical_plan(*statement);
    if (!plan) return "lower error: " + plan.error().message_;
    auto snap = snapshot();
    return rows_text(walker::box_execute(*plan, *snap, params));
  }

  std::string run_plan(const plan::LogicalPlan& plan, const Params& params = Params{}) {
    auto snap = snapshot();
    return rows_text(walker::box_execute(plan, *snap, params));
  }
};

}  // namespace korvel::exec::testing
