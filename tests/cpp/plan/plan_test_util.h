// Helpers shared by the plan tests: parse and lower a query, and show a failure as text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "korvel/plan/lower.h"
#include "korvel/plan/plan_dump.h"

namespace korvel::plan::testing {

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
