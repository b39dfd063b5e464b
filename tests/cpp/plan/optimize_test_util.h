// Helpers for the optimizer tests: lower a query, run passes over it, and show the plan as text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "korvel/plan/optimize.h"
#include "plan_test_util.h"

namespace korvel::plan::testing {

using Pass = std::function<LogicalPlan(LogicalPlan)>;

// The dump of the lowered plan after `pass`.
inline std::string after(std::string_view query, const Pass& pass) {
  auto plan = try_lowered(query);
  if (!plan) return "<no plan>";
  return dump_plan(pass(std::move(*plan)));
}

struct PassCase {
  std::string_view query;
  std::string_view plan;
};

inline void expect_after(const Pass& pass, std::initializer_list<PassCase> cases) {
  for (const PassCase& c : cases) EXPECT_EQ(after(c.query, pass), c.plan) << c.query;
}

}  // namespace korvel::plan::testing
