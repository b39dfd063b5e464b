// Access-path selection: index lookups by property value and lookups by id.
#include "optimize_test_util.h"

namespace korvel::plan::testing {
namespace {

StatisticsCatalogue user_email(bool unique, bool indexed) {
  StatisticsCatalogue c;
  c.labels_["User"].properties_["email"] = PropertyStatistics{.unique_ = unique, .indexed_ = indexed};
  return c;
}

Pass with(StatisticsCatalogue c) {
  return [c](LogicalPlan p) { return select_access_paths(std::move(p), c); };
}

TEST(AccessPathsTest, PropertyIndexLookups) {
  expect_after(with(user_email(false, true)), {
      {"MATCH (u:User) WHERE u.email = $e RETURN u",
       "Project u AS u\n  NodeByPropertyValue u:User email = $e via=equality\n    Empty\n"},
      {"MATCH (u:User) WHERE 'x' = u.email RETURN u",
       "Project u AS u\n  NodeByPropertyValue u:User email = 'x' via=equality\n    Empty\n"},
      // A conjunction is never searched for a usable equality.
      {"MATCH (u:User) WHERE u.email = $e AND u.age > 3 RETURN u",
       "Project u AS u\n  Filter ((u.email = $e) AND (u.age > 3))\n    NodeScan u:User\n"},
      // The value reads the scanned node itself: no lookup.
      {"MATCH (u:User) WHERE u.email = u.other RETURN u",
       "Project u AS u\n  Filter (u.email = u.other)\n    NodeScan u:User\n"},
  });
  expect_after(with(user_email(true, true)), {{"MATCH (u:User) WHERE u.email = $e RETURN u",
       "Project u AS u\n  NodeByPropertyValue u:User email = $e via=unique\n    Empty\n"}});
  expect_after(with(user_email(true, false)), {{"MATCH (u:User) WHERE u.email = $e RETURN u",
       "Project u AS u\n  NodeByPropertyValue u:User email = $e via=unique\n    Empty\n"}});
}

TEST(AccessPathsTest, LookupsBesideAnArgument) {
  // OPTIONAL MATCH after UNWIND or WITH: the scan beside the Apply's Argument becomes a lookup
  // per argument row.
  expect_after(with(user_email(true, false)), {
      {"UNWIND $rows AS r OPTIONAL MATCH (u:User {email: r.e}) RETURN u",
       "Project u AS u\n  OptionalApply\n    Unwind $rows AS r\n      Empty\n    NodeByPropertyValue u:User email = r.e via=unique\n      Argument r\n"},
      {"UNWIND $rows AS r WITH r.e AS e OPTIONAL MATCH (u:User) WHERE u.email = e RETURN u",
       "Project u AS u\n  OptionalApply\n    Project r.e AS e\n      Unwind $rows AS r\n        Empty\n    NodeByPropertyValue u:User email = e via=unique\n      Argument e\n"},
      // The value reads the scanned node: no lookup.
      {"UNWIND $rows AS r OPTIONAL MATCH (u:User) WHERE u.email = u.other + r.e RETURN u",
       "Project u AS u\n  OptionalApply\n    Unwind $rows AS r\n      Empty\n    Filter (u.email = (u.other + r.e))\n      CrossProduct\n        Argument r\n        NodeScan u:User\n"},
      // Ids stay a filter: a lookup fails on a value that is no id.
      {"UNWIND $rows AS r OPTIONAL MATCH (u:User) WHERE id(u) = r.id RETURN u",
       "Project u AS u\n  OptionalApply\n    Unwind $rows AS r\n      Empty\n    Filter (id(u) = r.id)\n      CrossProduct\n        Argument r\n        NodeScan u:User\n"},
  });
  const std::string_view q = "UNWIND $rows AS r OPTIONAL MATCH (u:User {email: r.e}) RETURN u";
  EXPECT_EQ(after(q, with(user_email(false, false))), lower_text(q));
}

TEST(AccessPathsTest, NoIndexNoLookup) {
  for (const StatisticsCatalogue& c : {user_email(false, false), StatisticsCatalogue{}}) {
    const std::string_view q = "MATCH (u:User) WHERE u.email = $e RETURN u";
    EXPECT_EQ(after(q, with(c)), lower_text(q));
  }
}

TEST(AccessPathsTest, IdLookups) {
  expect_after(with(StatisticsCatalogue{}), {
      {"MATCH (n) WHERE id(n) = $id RETURN n",
       "Project n AS n\n  NodeById n id=$id\n    Empty\n"},
      {"MATCH (n:User) WHERE 5 = ID(n) RETURN n",
       "Project n AS n\n  NodeById n:User id=5\n    Empty\n"},
      {"MATCH (n) WHERE elementId(n) = $id RETURN n",
       "Project n AS n\n  NodeById n id=$id\n    Empty\n"},
      {"MATCH (n) WHERE ELEMENTID(n) = $id RETURN n",
       "Project n AS n\n  NodeById n id=$id\n    Empty\n"},
      {"MATCH (n) WHERE id(n) = id(n) + 1 RETURN n",
       "Project n AS n\n  Filter (id(n) = (id(n) + 1))\n    NodeScan n\n"},
      // Inside an EXISTS subplan too.
      {"MATCH (a) WHERE EXISTS { MATCH (b) WHERE id(b) = $x } RETURN a",
       "Project a AS a\n  SemiApply\n    NodeScan a\n    NodeById b id=$x\n      Empty\n"},
  });
}

}  // namespace
}  // namespace korvel::plan::testing
