/*
 * Exercises the constraint checks that a node write goes through: uniqueness of one property,
 * uniqueness of a property group, not-null and vector dimension, plus the equality of property
 * values. The uniqueness tests share a fixture that joins a schema with a test graph, and hand
 * both to a check through a scope. Writes staged in the graph are what later checks collide with,
 * so the order of steps within a test matters. The value checks need just a manifest and the
 * node's own labels and properties. Results are mostly compared as whole messages, which pins down
 * the label, property and value they name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/storage/constraint_check.h"
#include "unique_test_graph.h"

namespace korvel::storage::testing {
namespace {

using core::PropertyMap;

// The type is Utf8 for whatever property is built here, yet the tests store numbers, lists and
// vectors under these names. The uniqueness checks pass or refuse them by the stored value and its
// kind, not by the declared type.
core::PropertyDefRepr prop(std::string name, bool unique, bool nullable = true) {
  return core::PropertyDefRepr{std::move(name), core::DataType::of(core::DataTypeKind::Utf8), nullable, unique, false};
}

// Braces evaluate their items from left to right, so "c_" + label reads the label before the next
// item moves it away. With a parenthesised call that order would not be guaranteed.
core::Constraint composite(std::string label, std::vector<std::string> properties) {
  return core::Constraint{"c_" + label, std::move(label), std::move(properties), core::ConstraintKind::Unique};
}

// Person declares email and score unique; Employee declares badge unique; Person has composite
// constraints on (first, last) and on (last, first) (one index), and one listing email alone.
core::Manifest unique_schema() {
  core::Manifest m;
  m.schema_.labels_["Person"] = core::LabelDef{"Person", {prop("email", true), prop("first", false), prop("score", true)}};
  // Employee has an email too, but not a unique one. That lets the tests show that a rule belongs
  // to a label and not to a property name.
  m.schema_.labels_["Employee"] = core::LabelDef{"Employee", {prop("badge", true), prop("email", false)}};
  m.schema_.constraints_ = {composite("Person", {"first", "last"}), composite("Person", {"last", "first"}),
                            composite("Person", {"email"})};
  return m;
}

class UniqueChecks : public ::testing::Test {
 protected:
  // Built anew for each check, so a test may change the manifest half-way, as the tags case does,
  // and the next check works with the changed schema.
  ConstraintScope scope() { return ConstraintScope{manifest, graph.index(), graph}; }
  std::expected<void, std::string> upsert_check(std::uint8_t id, std::vector<std::string> labels, PropertyMap p) {
    return check_upsert_constraints(scope(), node(id), labels, p);
  }
  // Checks and, when the check passes, stages.
  std::string upsert(std::uint8_t id, std::vector<std::string> labels, PropertyMap p) {
    // labels and p go in as copies, because upsert_check takes them by value. The originals are
    // still whole when they are moved into the graph below.
    auto r = upsert_check(id, labels, p);
    // A refused write returns before staging and leaves the graph as it was. Node 2 is refused a@x
    // as a Person, so the later row that gives it other labels starts from a node that was not
    // stored.
    if (!r) return r.error();
    graph.upsert(node(id), std::move(labels), std::move(p));
    return "ok";
  }
  // display() puts a prefix before the text, "constraint violation: " or "storage: ". The upsert
  // check returns a plain string that has no such prefix for a violation, so the two kinds of
  // expected text are not interchangeable.
  std::string message(const ConstraintResult<void>& r) { return r ? "ok" : r.error().display(); }

  // GoogleTest makes a new fixture object for each test, so schema changes, staged nodes and built
  // indexes do not carry over from one test to the next.
  core::Manifest manifest = unique_schema();
  TestGraph graph;
};

TEST_F(UniqueChecks, UpsertTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    std::uint8_t id;
    std::vector<std::string> labels;
    PropertyMap properties;
    std::string expect;
  };
  // The rows form one sequence over a shared graph, so moving or dropping one can change the
  // result of those after it. Node 14, for example, clashes twice: with node 1 on email and with
  // node 11 on (first, last), and the email message must win. Nodes 15 and 16 list the same two
  // labels in opposite order, and the clash still names Employee, the label that declares badge.
  const Step steps[] = {
      {1, {"Person"}, {{"email", S("a@x")}}, "ok"},
      // Its own value never counts against a node.
      {1, {"Person"}, {{"email", S("a@x")}}, "ok"},
      {2, {"Person"}, {{"email", S("a@x")}}, "Person.email = Str(\"a@x\") already exists (unique constraint)"},
      // Another label, or a label without a definition, holds no rule for email.
      {2, {"Robot", "Employee"}, {{"email", S("a@x")}}, "ok"},
      // Null counts like any value (found by the scan); a NaN never conflicts.
      {3, {"Person"}, {{"email", Null()}}, "ok"},
      {3, {"Person"}, {{"email", Null()}}, "ok"},
      {4, {"Person"}, {{"email", Null()}}, "Person.email = Null already exists (unique constraint)"},
      {5, {"Person"}, {{"score", F(nan)}}, "ok"},
      {6, {"Person"}, {{"score", F(nan)}}, "ok"},
      // Integer 1 and float 1.0 are different values; -0.0 and 0.0 are one.
      {7, {"Person"}, {{"score", I(1)}}, "ok"},
      {8, {"Person"}, {{"score", F(1.0)}}, "ok"},
      {9, {"Person"}, {{"score", F(-0.0)}}, "ok"},
      {10, {"Person"}, {{"score", F(0.0)}}, "Person.score = F64(0.0) already exists (unique constraint)"},
      // Composite: pairs in the constraint's order, the label named.
      {11, {"Person"}, {{"first", S("Ada")}, {"last", S("L")}}, "ok"},
      {12, {"Person"}, {{"last", S("L")}, {"first", S("Ada")}},
       "(first = Str(\"Ada\"), last = Str(\"L\")) already exists (composite unique constraint on Person)"},
      // Skipped when a property is missing or Null.
      {12, {"Person"}, {{"first", S("Ada")}}, "ok"},
      {13, {"Person"}, {{"first", S("Ada")}, {"last", Null()}}, "ok"},
      // A single-property clash wins over a composite one.
      {14, {"Person"}, {{"email", S("a@x")}, {"first", S("Ada")}, {"last", S("L")}},
       "Person.email = Str(\"a@x\") already exists (unique constraint)"},
      {15, {"Employee", "Person"}, {{"badge", I(7)}}, "ok"},
      {16, {"Person", "Employee"}, {{"badge", I(7)}},
       "Employee.badge = I64(7) already exists (unique constraint)"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(upsert(s.id, s.labels, s.properties), s.expect) << "node " << int(s.id);
  // (first, last) and (last, first) share one index; the one-property constraint builds none.
  EXPECT_TRUE(graph.index().has_index(UniqueIndexName{"Person", {"first", "last"}}));
  // Neither the reversed pair nor the constraint on email alone adds to this number. A fifth index
  // would mean that one set of properties is held twice, or that a property without a unique rule
  // was indexed.
  EXPECT_EQ(graph.index().index_count(), 4u);  // Person email, Person score, Person (first, last), Employee badge
}

// Node 1 has first without last, so the composite rule is skipped, and its other property, age, is
// declared by neither label. Node 2 has no label at all, so its email falls under no rule. Zero
// scans and zero indexes show that the rules are sorted out before the graph is read.
TEST_F(UniqueChecks, NodesOutsideEveryRuleNeedNoProbe) {
  EXPECT_EQ(upsert(1, {"Person", "Robot"}, {{"first", S("Ada")}, {"age", I(3)}}), "ok");
  EXPECT_EQ(upsert(2, {}, {{"email", S("x")}}), "ok");
  EXPECT_EQ(graph.scans(), 0);
  EXPECT_EQ(graph.index().index_count(), 0u);
}

TEST_F(UniqueChecks, ScanFailuresAreReportedAsStorageMessages) {
  graph.fail_scans(core::StorageError::object_store("get sst/x: 503"));
  // The inner text comes from an equal error object, so this test fixes just the "storage: "
  // prefix and not the wording of the storage error itself.
  const std::string expected = "storage: " + core::StorageError::object_store("get sst/x: 503").display();
  // A check that cannot read the graph has to refuse and not pass. The three calls reach the
  // failing scan by different ways: a plain string under a single rule, a composite pair that
  // holds a list and so has no key, and the single-property check called directly.
  EXPECT_EQ(upsert(1, {"Person"}, {{"email", S("a")}}), expected);
  EXPECT_EQ(upsert(1, {"Person"}, {{"first", S("a")}, {"last", PropertyValue::list({})}}), expected);
  EXPECT_EQ(message(check_unique_single(scope(), node(1), std::vector<std::string>{"Person"}, "email", S("a"))),
            expected);
}

TEST_F(UniqueChecks, SetAndCreateChecks) {
  // Employee comes first on purpose of the cases below: if a message simply named the node's first
  // label, it would say Employee.email and the comparison would fail.
  const std::vector<std::string> both{"Employee", "Person"};
  graph.upsert(node(1), {"Person", "Employee"}, {{"email", S("a@x")}, {"tags", PropertyValue::list({S("t")})}});
  graph.upsert(node(2), {"Person"}, {{"first", S("Ada")}, {"last", S("L")}});

  struct Case {
    std::uint8_t node;
    std::string property;
    PropertyValue value;
    std::string expect;
  };
  const Case cases[] = {
      {1, "email", S("a@x"), "ok"},
      // Only Person declares email unique, so only Person is probed and named.
      {3, "email", S("a@x"),
       "constraint violation: Person.email = Str(\"a@x\") already held by another node (unique constraint)"},
      {3, "first", S("Ada"), "ok"},  // first is not unique on its own
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(check_unique_single(scope(), node(c.node), both, c.property, c.value)), c.expect) << c.property;
  // The probes above ran with both labels, so an index here would mean that Employee.email was
  // looked up although it has no unique rule.
  EXPECT_FALSE(graph.index().has_index(UniqueIndexName{"Employee", {"email"}}));

  // A list value has no key: the scan compares values.
  manifest.schema_.labels_["Person"].properties_.push_back(prop("tags", true));
  EXPECT_EQ(message(check_unique_single(scope(), node(3), both, "tags", PropertyValue::list({S("t")}))),
            "constraint violation: Person.tags = List([Str(\"t\")]) already held by another node (unique constraint)");
  EXPECT_EQ(message(check_unique_single(scope(), node(1), both, "tags", PropertyValue::list({S("t")}))), "ok");
  // This call returns the holder's id as its result and leaves it to the caller to treat that as a
  // violation. With no id excluded, even node 1's own value is reported.
  auto holder = check_unique_property(scope(), "Person", "tags", PropertyValue::list({S("t")}), std::nullopt);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, node(1));

  // CREATE passes no excluded id; an update passes the node's own.
  const PropertyMap pair{{"first", S("Ada")}, {"last", S("L")}};
  EXPECT_EQ(message(check_composite_unique(scope(), both, pair, std::nullopt)),
            "constraint violation: (first = Str(\"Ada\"), last = Str(\"L\")) already exists (composite unique "
            "constraint on Person)");
  EXPECT_EQ(message(check_composite_unique(scope(), both, pair, node(2))), "ok");
  // Values without keys in a composite: the scan compares every pair.
  graph.upsert(node(4), {"Person"}, {{"first", PropertyValue::vec({1.0f})}, {"last", S("L")}});
  EXPECT_EQ(message(check_composite_unique(scope(), both, {{"first", PropertyValue::vec({1.0f})}, {"last", S("L")}},
                                           std::nullopt)),
            "constraint violation: (first = Vec([1.0]), last = Str(\"L\")) already exists (composite unique "
            "constraint on Person)");
  // The last name L is also held by nodes 2 and 4, so just the vector differs here. One matching
  // part must not count as a clash of the whole group.
  EXPECT_EQ(message(check_composite_unique(scope(), both, {{"first", PropertyValue::vec({2.0f})}, {"last", S("L")}},
                                           std::nullopt)),
            "ok");
}

TEST(ValueChecks, NotNull) {
  core::Manifest m;
  // Title stands before body although it sorts after it. When both are missing the message names
  // title, so properties are taken in their declared order and the first failure ends the check.
  m.schema_.labels_["Doc"] = core::LabelDef{"Doc", {prop("note", false), prop("title", false, false), prop("body", false, false)}};
  m.schema_.labels_["Tag"] = core::LabelDef{"Tag", {prop("name", false, false)}};
  struct Case {
    std::vector<std::string> labels;
    std::optional<PropertyMap> properties;
    std::string expect;
  };
  // Labels are taken in the order given, not by name: for Other, Tag, Doc the undefined Other is
  // passed over and Tag.name is reported ahead of Doc.title.
  const Case cases[] = {
      {{"Doc"}, std::nullopt, "Doc.title is declared NOT NULL but is missing (not-null constraint)"},
      {{"Other", "Tag", "Doc"}, PropertyMap{}, "Tag.name is declared NOT NULL but is missing (not-null constraint)"},
      {{"Doc"}, PropertyMap{{"title", S("t")}}, "Doc.body is declared NOT NULL but is missing (not-null constraint)"},
      {{"Doc"}, PropertyMap{{"title", Null()}, {"body", S("b")}},
       "Doc.title is declared NOT NULL but was set to null (not-null constraint)"},
      {{"Doc"}, PropertyMap{{"title", S("t")}, {"body", S("b")}, {"note", Null()}}, "ok"},
      {{"Other"}, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    // An absent map becomes a null pointer, which the check accepts and treats as a node without
    // properties, so the required ones count as missing.
    auto r = check_not_null(m, c.labels, c.properties ? &*c.properties : nullptr);
    EXPECT_EQ(r ? "ok" : *r.error().violation_message(), c.expect);
  }
}

TEST(ValueChecks, VectorDimension) {
  // The schema has no definition for Doc. The dimension rule comes from the index descriptor
  // alone, matched on its label and property.
  core::Manifest m;
  core::VectorIndexDescriptor idx;
  idx.name_ = "emb_idx";
  idx.label_ = "Doc";
  idx.property_ = "embedding";
  idx.dim_ = 3;
  m.vector_indexes_.push_back(idx);

  using V = PropertyValue;
  struct Case {
    std::vector<std::string> labels;
    PropertyMap properties;
    // No value means that the embedding is checked whatever changed. An empty list is different:
    // it says that nothing changed, so even a vector of the wrong length passes.
    std::optional<std::vector<std::string>> changed;
    std::string expect;
    std::optional<V> stored;  // the embedding after the check
  };
  // The largest finite float is about 3.4e38, so 1e300 cannot be narrowed to a finite one.
  const double big = 1e300;
  const Case cases[] = {
      {{"Doc"}, {{"embedding", V::list({I(1), F(2.5), I(3)})}}, std::nullopt, "ok", V::vec({1.0f, 2.5f, 3.0f})},
      {{"Doc"}, {{"embedding", V::list({I(1), S("x"), I(3)})}}, std::nullopt,
       "Doc.embedding must be a numeric vector for index `emb_idx` (dimension constraint)", std::nullopt},
      {{"Doc"}, {{"embedding", S("x")}}, std::nullopt,
       "Doc.embedding must be a numeric vector for index `emb_idx` (dimension constraint)", std::nullopt},
      {{"Doc"}, {{"embedding", V::vec({1, 2, 3, 4})}}, std::nullopt,
       "Doc.embedding embedding has dim 4 but vector index `emb_idx` declares 3 (dimension constraint)", std::nullopt},
      {{"Doc"}, {{"embedding", V::vec_i8({1, 2}, 0.5f)}}, std::nullopt,
       "Doc.embedding embedding has dim 2 but vector index `emb_idx` declares 3 (dimension constraint)", std::nullopt},
      {{"Doc"}, {{"embedding", V::list({})}}, std::nullopt,
       "Doc.embedding embedding has dim 0 but vector index `emb_idx` declares 3 (dimension constraint)", std::nullopt},
      {{"Doc"}, {{"embedding", V::vec_i8({1, 2, 3}, 0.5f)}}, std::nullopt, "ok", V::vec_i8({1, 2, 3}, 0.5f)},
      // Out of float range: rounded to infinity, not converted with undefined behaviour.
      {{"Doc"}, {{"embedding", V::list({F(big), F(-big), F(0.1)})}}, std::nullopt, "ok",
       V::vec({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.1f})},
      // Not checked: another label, a Null value, or a change that leaves the embedding alone.
      {{"Note"}, {{"embedding", S("x")}}, std::nullopt, "ok", S("x")},
      {{"Doc"}, {{"embedding", Null()}}, std::nullopt, "ok", Null()},
      {{"Doc"}, {{"embedding", V::vec({1})}}, std::vector<std::string>{"name"}, "ok", V::vec({1})},
      {{"Doc"}, {{"embedding", V::vec({1})}}, std::vector<std::string>{}, "ok", V::vec({1})},
      {{"Doc"}, {{"embedding", V::vec({1})}}, std::vector<std::string>{"embedding"},
       "Doc.embedding embedding has dim 1 but vector index `emb_idx` declares 3 (dimension constraint)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The check may rewrite the map: a numeric list that fits is replaced by a float vector, so
    // [1, 2.5, 3] comes back as a Vec. The shared cases are const, hence a copy for each.
    PropertyMap p = c.properties;
    std::optional<std::span<const std::string>> changed;
    if (c.changed) changed = std::span<const std::string>(*c.changed);
    auto r = check_vector_dimension(m, c.labels, p, changed);
    EXPECT_EQ(r ? "ok" : *r.error().violation_message(), c.expect);
    if (c.stored) {
      EXPECT_EQ(p.at("embedding"), *c.stored) << c.stored->debug();
    }
  }
}

TEST(ValueChecks, PropertyValuesEqual) {
  using V = PropertyValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    V a, b;
    bool equal;
  };
  // Equality needs the same kind as well as the same content: a string and bytes holding the same
  // letter differ, and so do a vector and a list of the same numbers. NaN differs from itself even
  // inside a list, while the order in which map entries are given does not matter.
  const Case cases[] = {
      {F(nan), F(nan), false},
      {I(1), F(1.0), false},
      {F(-0.0), F(0.0), true},
      {Null(), Null(), true},
      {S("a"), V::bytes({'a'}), false},
      {V::vec({1, 2}), V::list({F(1), F(2)}), false},
      {V::vec({1, 2}), V::vec({1, 2}), true},
      {V::vec({1, 2}), V::vec({1}), false},
      {V::vec_i8({1}, 0.5f), V::vec_i8({1}, 0.25f), false},
      {V::list({I(1), V::list({S("x")})}), V::list({I(1), V::list({S("x")})}), true},
      {V::list({F(nan)}), V::list({F(nan)}), false},
      {V::map({{"b", I(2)}, {"a", I(1)}}), V::map({{"a", I(1)}, {"b", I(2)}}), true},
      {V::map({{"a", I(1)}}), V::map({{"a", I(1)}, {"b", I(2)}}), false},
      {V::date(3), V::date(3), true},
      {V::datetime(3), V::date(3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(property_values_equal(c.a, c.b), c.equal) << c.a.debug() << " vs " << c.b.debug();
}

}  // namespace
}  // namespace korvel::storage::testing
