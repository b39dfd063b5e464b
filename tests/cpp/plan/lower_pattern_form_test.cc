// The subplans of pattern forms lowered for the rows of a running query: what the row binds of the
// form's names comes in through the Argument, the rest is bound by the subplan.
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

std::string form_text(std::string_view form, const std::set<std::string>& bound,
                      const std::set<std::string>& relationships) {
  auto parsed = cypher::parse_query("RETURN " + std::string(form));
  if (!parsed) {
    ADD_FAILURE() << "parse failed: " << form;
    return "<parse error>";
  }
  const cypher::Expr& expr = parsed->first.clauses.at(0).as<cypher::Clause::Return>().projection.items.at(0).expr;
  auto plan = lower_pattern_form(expr, bound, relationships);
  if (!plan) return plan.error().display();
  return dump_plan(*plan);
}

TEST(LowerPatternFormTest, SubplansForTheBoundNames) {
  struct Case {
    std::string_view form;
    std::set<std::string> bound;
    std::string_view plan;
    std::set<std::string> relationships = {};
  };
  const Case cases[] = {
      {"exists((x)-[:K]->(y))", {"x", "unused"}, "Expand (x)-[:K]->(y)\n  Argument x\n"},
      {"exists((x)-[:K]->(y))", {"x", "y"}, "Expand (x)-[:K]->(y) target_bound\n  Argument x, y\n"},
      {"exists((x)-[:K]->(y))", {}, "Expand (x)-[:K]->(y)\n  NodeScan x\n"},
      {"[p = (x)-[:K*0..1]->(y) WHERE y.v > 1 | p]", {"x"}, "Filter (y.v > 1)\n  Project __path(x,  anon1, y) AS p (keeps input)\n"
       "    Expand (x)-[ anon0:K*0..1]->(y) path= anon1\n      Argument x\n"},
      {"EXISTS { MATCH (x)-->(y) WHERE y.v = 1 }", {"x"}, "Filter (y.v = 1)\n  Expand (x)-[]->(y)\n    Argument x\n"},
      {"[(x)-[r]->()-[r]->() | 1]", {"x"}, "DoubleBinding: binding `r` is already in scope at [19..25)"},
      {"x + 1", {"x"}, "InvalidPattern: not a pattern expression at [7..12)"},
      // Only a name the row binds to a relationship may stand as a relationship variable again.
      {"exists(()-[r]->())", {"r"}, "Filter (__anon0 = r)\n  Expand (__anon1)-[__anon0]->(__anon2)\n    CrossProduct\n"
       "      Argument r\n      NodeScan __anon1\n", {"r"}},
      {"exists(()-[r]->())", {"r"}, "DoubleBinding: binding `r` is already in scope at [16..22)"},
      {"exists(()-[r*]->())", {"r"}, "DoubleBinding: binding `r` is already in scope at [16..23)", {"r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(form_text(c.form, c.bound, c.relationships), c.plan) << c.form;
}

}  // namespace
}  // namespace korvel::plan::testing
