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
  // Only a literal written as an id prints is a lookup: a lookup fails on a value that is no id
  // and finds other spellings of one, where the comparison is only false.
  expect_after(with(StatisticsCatalogue{}), {
      {"MATCH (n) WHERE id(n) = 'a0000000-0000-4000-8000-000000000001' RETURN n",
       "Project n AS n\n  NodeById n id='a0000000-0000-4000-8000-000000000001'\n    Empty\n"},
      {"MATCH (n:User) WHERE 'a0000000-0000-4000-8000-000000000001' = ID(n) RETURN n",
       "Project n AS n\n  NodeById n:User id='a0000000-0000-4000-8000-000000000001'\n    Empty\n"},
      {"MATCH (n) WHERE id(n) = $id RETURN n", "Project n AS n\n  Filter (id(n) = $id)\n    NodeScan n\n"},
      {"MATCH (n:User) WHERE 5 = ID(n) RETURN n", "Project n AS n\n  Filter (5 = ID(n))\n    NodeScan n:User\n"},
      {"MATCH (n) WHERE ELEMENTID(n) = $id RETURN n",
       "Project n AS n\n  Filter (ELEMENTID(n) = $id)\n    NodeScan n\n"},
      {"MATCH (n) WHERE id(n) = id(n) + 1 RETURN n",
       "Project n AS n\n  Filter (id(n) = (id(n) + 1))\n    NodeScan n\n"},
      // Inside an EXISTS subplan too.
      {"MATCH (a) WHERE EXISTS { MATCH (b) WHERE id(b) = 'a0000000-0000-4000-8000-000000000001' } RETURN a",
       "Project a AS a\n  SemiApply\n    NodeScan a\n    NodeById b id='a0000000-0000-4000-8000-000000000001'\n"
       "      Empty\n"},
  });
}

TEST(AccessPathsTest, IdentityKeyLookups) {
  // `n._id` equal to an id written as an id prints is a lookup by id; any other value only fails
  // the comparison, so it stays a filter. An index on `_id` is never used.
  StatisticsCatalogue c;
  c.labels_["User"].properties_["_id"] = PropertyStatistics{.unique_ = true, .indexed_ = true};
  expect_after(with(c), {
      {"MATCH (n:User) WHERE n._id = '0123abcd-0000-4000-8000-00000000000f' RETURN n",
       "Project n AS n\n  NodeById n:User id='0123abcd-0000-4000-8000-00000000000f'\n    Empty\n"},
      {"MATCH (n) WHERE '0123abcd-0000-4000-8000-00000000000f' = n._id RETURN n",
       "Project n AS n\n  NodeById n id='0123abcd-0000-4000-8000-00000000000f'\n    Empty\n"},
      {"UNWIND [1] AS r OPTIONAL MATCH (n:User) WHERE n._id = '0123abcd-0000-4000-8000-00000000000f' RETURN n",
       "Project n AS n\n  OptionalApply\n    Unwind [1] AS r\n      Empty\n    NodeById n:User id='0123abcd-0000-4000-8000-00000000000f'\n"
       "      Empty\n"},
      {"MATCH (n:User) WHERE n._id = $id RETURN n",
       "Project n AS n\n  Filter (n._id = $id)\n    NodeScan n:User\n"},
      {"MATCH (n:User) WHERE n._id = '0123ABCD-0000-4000-8000-00000000000F' RETURN n",
       "Project n AS n\n  Filter (n._id = '0123ABCD-0000-4000-8000-00000000000F')\n    NodeScan n:User\n"},
      {"MATCH (n:User) WHERE n._id = '0123abcd00004000800000000000000f' RETURN n",
       "Project n AS n\n  Filter (n._id = '0123abcd00004000800000000000000f')\n    NodeScan n:User\n"},
      {"MATCH (n:User) WHERE n._id = 'nope' RETURN n",
       "Project n AS n\n  Filter (n._id = 'nope')\n    NodeScan n:User\n"},
      {"MATCH (n:User) WHERE n._id = 15 RETURN n",
       "Project n AS n\n  Filter (n._id = 15)\n    NodeScan n:User\n"},
  });
}

}  // namespace
}  // namespace korvel::plan::testing
