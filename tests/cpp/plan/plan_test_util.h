// Helpers shared by the plan tests: parse and lower a query, and show a failure as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/plan_dump.h"

namespace korvel::plan::testing {

// The lowered plan of `query`; a parse or lowering failure fails the test and gives none.
inline std::optional<LogicalPlan> try_lowered(std::string_view query) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) {
    ADD_FAILURE() << "parse failed: " << query;
    return std::nullopt;
  }
  auto plan = lower_to_logical_plan(*parsed);
  if (!plan) {
    ADD_FAILURE() << query << ": " << plan.error().display();
    return std::nullopt;
  }
  return std::move(*plan);
}

// As `try_lowered`, with Empty standing in after a failure.
inline LogicalPlan lowered(std::string_view query) {
  auto plan = try_lowered(query);
  return plan ? std::move(*plan) : LogicalPlan(Empty{});
}

// The plan's dump, or the lowering error's display text; a parse failure fails the test.
inline std::string lower_text(std::string_view query) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) {
    ADD_FAILURE() << "parse failed: " << parsed.error().message << " for " << query;
    return "<parse error>";
  }
  auto plan = lower_to_logical_plan(*parsed);
  if (!plan) return plan.error().display();
  return dump_plan(*plan);
}

}  // namespace korvel::plan::testing
