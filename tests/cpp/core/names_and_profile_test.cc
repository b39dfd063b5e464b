/*
 * Checks four small parts of the core library with fixed inputs and exact expected results:
 * property naming together with the label map it guards, naming and lookup of unique constraints,
 * string interning, and profiling. The profiling tests work on process-wide state, one environment
 * variable and a shared sample table. They therefore reset the cached switch wherever a fresh
 * answer is wanted, and record under sample names of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "korvel/core/interner.h"
#include "korvel/core/profile.h"
#include "korvel/core/property_names.h"

namespace korvel::core {
namespace {

TEST(PropertyNames, Rule) {
  // Near misses of the names refused below: matching is case-sensitive (LSN, Prop_a) and goes by
  // exact spelling (nodeid), and one leading underscore is allowed.
  for (const char* ok : {"_", "a", "prop", "_a", "Prop_a", "LSN", "nodeid", "propx"}) {
    EXPECT_TRUE(validate_property_name(ok).has_value()) << ok;
  }
  struct Case {
    const char* name;
    const char* message;
  };
  const Case bad[] = {
      {"", "property name must be non-empty"},
      {"__labels", "property name '__labels' uses the reserved '__' prefix"},
      {"prop_", "property name 'prop_' uses the reserved 'prop_' prefix"},
      {"prop_a", "property name 'prop_a' uses the reserved 'prop_' prefix"},
      {"lsn", "property name 'lsn' collides with an engine-managed column"},
      {"tombstone", "property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "property name 'node_id' collides with an engine-managed column"},
  };
  for (const auto& c : bad) {
    auto r = validate_property_name(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), CoreError::schema(c.message));
  }
}

TEST(PropertyNames, InsertStrengthensAndCreates) {
  LabelMap labels;
  ASSERT_TRUE(insert_property_name(labels, "Person", "age", DataType::of(DataTypeKind::Int64), false, true));
  // The second insert gives another type and swaps the two flags. The stored type stays Int64,
  // while each flag becomes the OR of both calls, so neither can be weakened by a later insert.
  ASSERT_TRUE(insert_property_name(labels, "Person", "age", DataType::of(DataTypeKind::Utf8), true, false));
  const auto& defs = labels.at("Person").properties_;
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0], (PropertyDefRepr{"age", DataType::of(DataTypeKind::Int64), true, true, true}));

  // The label entry exists even though the name is refused, so a failed insert does not mean an
  // unchanged map.
  auto refused = insert_property_name(labels, "City", "", DataType::of(DataTypeKind::Utf8), false, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "core error: schema error: property name must be non-empty");
  ASSERT_TRUE(labels.contains("City"));  // the new label stays, empty
  EXPECT_TRUE(labels.at("City").properties_.empty());
  EXPECT_FALSE(insert_property_name(labels, "City", "prop_x", DataType::of(DataTypeKind::Utf8), false, false));
}

TEST(PropertyNames, ConstraintNamingAndLookups) {
  EXPECT_EQ(unique_constraint_name("Person", {"email"}), "uniq_Person_email");
  EXPECT_EQ(unique_constraint_name("Person", {"first", "last"}), "uniq_Person_first_last");
  EXPECT_EQ(unique_constraint_name("Person", {}), "uniq_Person_");
  const Constraint ab{"c", "L", {"a", "b"}, ConstraintKind::Unique};
  // Repeated names count: a, a, b does not match b, a, although the two are equal as sets. Order
  // does not count.
  const Constraint aab{"d", "L", {"a", "a", "b"}, ConstraintKind::Unique};
  EXPECT_TRUE(same_property_set(ab, "L", {"b", "a"}));
  EXPECT_FALSE(same_property_set(aab, "L", {"b", "a"}));
  EXPECT_FALSE(same_property_set(ab, "M", {"a", "b"}));
  EXPECT_TRUE(same_property_set(Constraint{"e", "L", {}, ConstraintKind::Unique}, "L", {}));
  // Two entries share the name c. The lookup returns the first in list order, as a pointer into
  // the list.
  const std::vector<Constraint> list{ab, aab, Constraint{"c", "X", {}, ConstraintKind::Unique}};
  EXPECT_EQ(find_constraint_by_name(list, "c"), &list[0]);
  EXPECT_EQ(find_constraint_by_name(list, "z"), nullptr);
}

TEST(Interner, IdsInFirstSeenOrder) {
  Interner fresh;
  EXPECT_EQ(fresh.intern("a"), 0u);
  EXPECT_EQ(fresh.intern("b"), 1u);
  EXPECT_EQ(fresh.intern("a"), 0u);
  // A seeded duplicate keeps its own slot: the strings take ids 0, 1 and 2, so name(2) is still A,
  // while intern finds the first A at 0. The next new string gets 3, which leaves 4 unused.
  Interner seeded = Interner::from_strings({"A", "B", "A"});
  EXPECT_EQ(seeded.intern("A"), 0u);
  EXPECT_EQ(seeded.intern("C"), 3u);
  EXPECT_EQ(seeded.name(2), "A");
  EXPECT_EQ(seeded.name(4), std::nullopt);
}

TEST(Profile, SwitchReadsEnvironmentOnceAndExactly) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"true", false},
                        {" 1", false},    {"1 ", false}, {"1", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KORVEL_PROFILE_DUMP");
    } else {
      setenv("KORVEL_PROFILE_DUMP", c.value, 1);
    }
    // The answer is cached at the first question, so without this reset every later row would see
    // the answer of the first one.
    detail::reset_profile_switch_for_test();
    EXPECT_EQ(profile_dump_enabled(), c.on) << (c.value ? c.value : "unset");
  }
  setenv("KORVEL_PROFILE_DUMP", "0", 1);
  detail::reset_profile_switch_for_test();
  EXPECT_FALSE(profile_dump_enabled());
  setenv("KORVEL_PROFILE_DUMP", "1", 1);
  EXPECT_FALSE(profile_dump_enabled());  // decided at the first question
  unsetenv("KORVEL_PROFILE_DUMP");
}

TEST(Profile, RecordsSaturate) {
  record_profile_sample("test.sum", 5);
  record_profile_sample("test.sum", 7);
  // This is a copy, so samples recorded later show up only in a new snapshot.
  auto table = profile_table_snapshot();
  EXPECT_EQ(table.at("test.sum").count_, 2u);
  EXPECT_TRUE(table.at("test.sum").total_ == 12);

  const auto start = std::chrono::steady_clock::now();
  // The span ends one second before it starts. It still counts as a sample, but adds 0 instead of
  // a negative or wrapped duration.
  profile_span_end(ProfileSpan{"test.backwards", start}, start - std::chrono::seconds(1));
  table = profile_table_snapshot();
  EXPECT_EQ(table.at("test.backwards").count_, 1u);
  EXPECT_TRUE(table.at("test.backwards").total_ == 0);

  // Adding 5 to max - 1 would wrap round to 3; the total has to stay at max.
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  record_profile_sample("test.max", max - 1);
  record_profile_sample("test.max", 5);
  EXPECT_TRUE(profile_table_snapshot().at("test.max").total_ == max);
}

}  // namespace
}  // namespace korvel::core
