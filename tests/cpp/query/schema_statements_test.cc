// Schema statements through the pipeline: what they commit, what they refuse, and the texts.
#include <gtest/gtest.h>

#include <atomic>

#include "korvel/core/property_names.h"
#include "korvel/read/read_deadline.h"
#include "query_world.h"

namespace korvel::query::testing {
namespace {

using core::DataTypeKind;
using core::PropertyValue;

// Runs schema statements and malformed queries through QueryWorld and checks the resulting schema,
// the manifest version and the exact error text. The version serves as a commit counter: a
// successful declaration raises it by one, while a refused statement or an IF NOT EXISTS that
// finds its match leaves it alone. Data is staged or committed beforehand where a statement has to
// examine existing values. Reopening the session shows that a declaration reached the store.
const core::PropertyDefRepr* property(const core::Schema& schema, std::string_view label, std::string_view name) {
  const core::LabelDef* def = core::find_label_def(schema.labels_, label);
  // Null stands for two cases, a label without a definition and a definition without the property.
  // A test that must tell them apart calls find_label_def itself, as the composite constraint test
  // does.
  if (def == nullptr) return nullptr;
  for (const auto& p : def->properties_)
    if (p.name_ == name) return &p;
  return nullptr;
}

std::string precondition(const std::string& text) { return "korvel storage error: precondition failed: " + text; }

TEST(CreateIndex, DeclaresCommitsAndSurvivesReopen) {
  QueryWorld w;
  // Versions are compared with this starting value, so the test does not depend on the number a
  // fresh session has.
  const auto before = w.version();
  const QueryOutput out = w.ok("CREATE INDEX FOR (p:Person) ON (p.name)");
  EXPECT_TRUE(out.columns.empty());
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(w.version(), before + 1);
  w.reopen();
  const auto* name = property(w.schema(), "Person", "name");
  ASSERT_NE(name, nullptr);
  // No Person is stored, so there is no value to take a type from and the property becomes Utf8.
  EXPECT_EQ(name->data_type_.kind_, DataTypeKind::Utf8);
  EXPECT_TRUE(name->nullable_ && name->indexed_ && !name->unique_);

  EXPECT_EQ(w.error("CREATE INDEX FOR (p:Person) ON (p.name)"), precondition("an index on Person(name) already exists"));
  // Read after the refusal. IF NOT EXISTS turns the same conflict into a success that commits
  // nothing, so the version must stay at this value.
  const auto after = w.version();
  w.ok("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.name)");
  EXPECT_EQ(w.version(), after);
}

TEST(CreateIndex, TakesTheTypeOfTheFirstCommittedValue) {
  QueryWorld w;
  // A null carries no type, so the search has to pass over this node and reach the 42 of node 2,
  // which makes age Int64.
  w.stage(1, "Person", {{"age", PropertyValue::null()}});
  w.stage(2, "Person", {{"age", PropertyValue::i64(42)}});
  w.stage(3, "Person", {{"score", PropertyValue::f64(1.5)}});
  w.commit();
  // Staged values are not looked at.
  w.stage(4, "Person", {{"flag", PropertyValue::boolean(true)}});
  w.ok("CREATE INDEX ON :Person(age)");
  w.ok("CREATE INDEX my_idx FOR (p:Person) ON (p.score)");
  // Only the staged node has a flag, so the index gets the Utf8 default and not the boolean type.
  w.ok("CREATE INDEX FOR (p:Person) ON (p.flag)");
  EXPECT_EQ(property(w.schema(), "Person", "age")->data_type_.kind_, DataTypeKind::Int64);
  EXPECT_EQ(property(w.schema(), "Person", "score")->data_type_.kind_, DataTypeKind::Float64);
  EXPECT_EQ(property(w.schema(), "Person", "flag")->data_type_.kind_, DataTypeKind::Utf8);
  // The schema statements leave the pending batch alone.
  EXPECT_EQ(w.session().staged().size(), 1u);
}

TEST(CreateIndex, RefusesReservedNames) {
  QueryWorld w;
  // Two separate rules are tested: a reserved prefix, and a full name that the engine uses for a
  // column of its own. Both errors arise as core schema errors, so the precondition() helper does
  // not fit their text.
  EXPECT_EQ(w.error("CREATE INDEX FOR (n:Doc) ON (n.prop_x)"),
            "korvel storage error: core error: schema error: property name 'prop_x' uses the reserved 'prop_' prefix");
  EXPECT_EQ(w.error("CREATE INDEX FOR (n:Doc) ON (n.lsn)"),
            "korvel storage error: core error: schema error: property name 'lsn' collides with an engine-managed column");
}

// Like a write query, a statement claims its cancel flag before committing: a cancel that came
// first leaves the schema as it was, a claim raises the flag so that a later cancel is refused.
TEST(SchemaStatements, ClaimTheCancelFlagBeforeCommitting) {
  for (const char* statement :
       {"CREATE INDEX FOR (p:Person) ON (p.name)", "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE"}) {
    QueryWorld w;
    const auto before = w.version();
    // Raised from the start, which stands for a cancel that arrived before the statement ran.
    std::atomic<bool> flag{true};
    {
      const read::ScopedQueryCancel scope(&flag);
      EXPECT_FALSE(w.error(statement).empty()) << statement;
    }
    EXPECT_EQ(w.version(), before) << statement;
    EXPECT_EQ(property(w.schema(), "Person", "name"), nullptr) << statement;
    // The same flag is lowered for the second run. Nothing in the test raises it again, so finding
    // it true afterwards proves that the statement claimed it.
    flag = false;
    {
      const read::ScopedQueryCancel scope(&flag);
      w.ok(statement);
    }
    EXPECT_TRUE(flag.load()) << statement;
    EXPECT_EQ(w.version(), before + 1) << statement;
  }
}

TEST(CreateConstraint, ChecksCommittedAndStagedData) {
  QueryWorld w;
  // These four nodes do not clash under the constraint, so the two refusals below can come only
  // from the staged nodes.
  w.stage(1, "Book", {{"isbn", PropertyValue::i64(7)}});
  w.stage(2, "Book", {{"isbn", PropertyValue::f64(7.0)}});
  w.stage(3, "Book", {{"isbn", PropertyValue::null()}});
  w.stage(4, "Book", {});
  w.commit();
  const std::string create = "CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE";
  {
    // A staged duplicate of a committed value: the next commit would break the constraint.
    w.stage(5, "Book", {{"isbn", PropertyValue::i64(7)}});
    // The message shows the value with its kind, I64(7), so it is node 1 that clashes and not node
    // 2 with its float 7.0.
    EXPECT_EQ(w.error(create),
              precondition("cannot create unique constraint on Book(isbn): duplicate (isbn=I64(7)) already exists"));
    // Without this, node 5 would stay in the batch and the final CREATE CONSTRAINT would be
    // refused as well.
    w.session().discard_staged();
  }
  {
    // Two staged duplicates of each other.
    w.stage(6, "Book", {{"isbn", PropertyValue::str("x")}});
    // No committed Book has "x", so this duplicate is found only if staged nodes are compared with
    // each other.
    w.stage(7, "Book", {{"isbn", PropertyValue::str("x")}});
    EXPECT_EQ(w.error(create),
              precondition("cannot create unique constraint on Book(isbn): duplicate (isbn=Str(\"x\")) already exists"));
    w.session().discard_staged();
  }
  // 7 and 7.0 are different values; nulls and missing values take no part.
  w.ok(create);
  w.reopen();
  ASSERT_EQ(w.schema().constraints_.size(), 1u);
  // The statement gave no name, so one is built from the label and the property.
  EXPECT_EQ(w.schema().constraints_[0].name_, "uniq_Book_isbn");
  const auto* isbn = property(w.schema(), "Book", "isbn");
  ASSERT_NE(isbn, nullptr);
  EXPECT_TRUE(isbn->unique_);
  // Book holds both an integer and a float isbn; the declared type is that of node 1.
  EXPECT_EQ(isbn->data_type_.kind_, DataTypeKind::Int64);
}

TEST(CreateConstraint, RefusesCommittedDuplicates) {
  QueryWorld w;
  w.stage(1, "Book", {{"isbn", PropertyValue::i64(7)}});
  w.stage(2, "Book", {{"isbn", PropertyValue::i64(7)}});
  w.commit();
  // Taken after the data commit, so an equal version later means that the refused statement
  // committed nothing.
  const auto version = w.version();
  EXPECT_EQ(w.error("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE"),
            precondition("cannot create unique constraint on Book(isbn): duplicate (isbn=I64(7)) already exists"));
  EXPECT_EQ(w.version(), version);
  EXPECT_TRUE(w.schema().constraints_.empty());
}

TEST(CreateConstraint, CompositeAndTheRefusals) {
  QueryWorld w;
  w.ok("CREATE CONSTRAINT ON (b:Book) ASSERT (b.first, b.last) IS UNIQUE");
  ASSERT_EQ(w.schema().constraints_.size(), 1u);
  EXPECT_EQ(w.schema().constraints_[0].name_, "uniq_Book_first_last");
  EXPECT_EQ(core::find_label_def(w.schema().labels_, "Book"), nullptr);  // no property declared

  struct Case {
    const char* query;
    std::string error;
  };
  // A constraint is recognized in two ways. The same properties conflict in either order and under
  // another name, and the message lists them in the order of the refused statement, hence (last,
  // first). A name in use conflicts when the definition differs, and IF NOT EXISTS does not excuse
  // that.
  const Case cases[] = {
      {"CREATE CONSTRAINT FOR (b:Book) REQUIRE (b.last, b.first) IS UNIQUE",
       precondition("a uniqueness constraint on Book(last, first) already exists")},
      {"CREATE CONSTRAINT other FOR (b:Book) REQUIRE (b.last, b.first) IS UNIQUE",
       precondition("a uniqueness constraint on Book(last, first) already exists")},
      {"CREATE CONSTRAINT FOR (b:Book) REQUIRE (b.isbn, b.isbn) IS UNIQUE",
       precondition("property 'isbn' is listed twice in the same constraint")},
      {"CREATE CONSTRAINT uniq_Book_first_last FOR (a:Author) REQUIRE a.id IS UNIQUE",
       precondition("a constraint named 'uniq_Book_first_last' already exists with a different definition")},
      {"CREATE CONSTRAINT uniq_Book_first_last IF NOT EXISTS FOR (a:Author) REQUIRE a.id IS UNIQUE",
       precondition("a constraint named 'uniq_Book_first_last' already exists with a different definition")},
  };
  for (const auto& c : cases) EXPECT_EQ(w.error(c.query), c.error) << c.query;
  const auto version = w.version();
  // The reversed order still matches the existing constraint, so this succeeds without a commit.
  w.ok("CREATE CONSTRAINT IF NOT EXISTS FOR (b:Book) REQUIRE (b.last, b.first) IS UNIQUE");
  EXPECT_EQ(w.version(), version);
}

TEST(CreateConstraint, UniqueFlagCountsAsExistingAndIndexLeavesItOff) {
  QueryWorld w;
  w.ok("CREATE INDEX FOR (b:Book) ON (b.isbn)");
  EXPECT_FALSE(property(w.schema(), "Book", "isbn")->unique_);
  // The property is already declared by the index. The constraint adds the unique flag to it and
  // keeps the indexed one.
  w.ok("CREATE CONSTRAINT c1 FOR (b:Book) REQUIRE b.isbn IS UNIQUE");
  const auto* isbn = property(w.schema(), "Book", "isbn");
  EXPECT_TRUE(isbn->unique_ && isbn->indexed_);
  // The existing constraint is called c1, so this refusal rests on the property and not on a clash
  // of names.
  EXPECT_EQ(w.error("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE"),
            precondition("a uniqueness constraint on Book(isbn) already exists"));
}

TEST(Show, ListsWhatTheStatementsDeclared) {
  QueryWorld w;
  const QueryOutput empty = w.ok("SHOW CONSTRAINTS");
  // The column names are present even when there are no rows to list.
  EXPECT_EQ(empty.columns, (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
  EXPECT_TRUE(empty.rows.empty());
  w.ok("CREATE INDEX FOR (p:Person) ON (p.email)");
  w.ok("CREATE CONSTRAINT FOR (b:Book) REQUIRE (b.a, b.b) IS UNIQUE");
  // One row only: the composite constraint on Book does not show up as an index.
  const QueryOutput indexes = w.ok("SHOW INDEXES");
  ASSERT_EQ(indexes.rows.size(), 1u);
  EXPECT_EQ(indexes.rows[0].at("name"), core::RuntimeValue::string("index_Person_email"));
  const QueryOutput constraints = w.ok("SHOW CONSTRAINTS");
  // A composite constraint is one row, with its properties as a list in declared order.
  ASSERT_EQ(constraints.rows.size(), 1u);
  EXPECT_EQ(constraints.rows[0].at("properties"),
            core::RuntimeValue::list({core::RuntimeValue::string("a"), core::RuntimeValue::string("b")}));
}

TEST(Pipeline, ParseAndLoweringErrors) {
  QueryWorld w;
  struct Case {
    const char* query;
    const char* error;
  };
  // The spans are offsets into the query text with an exclusive end: in "MATCH (n RETURN n" the
  // second keyword takes positions 9 to 14, hence [9..15). A text without any tokens reports
  // [0..0), while a lone EXPLAIN reports its end, [7..7). Behind EXPLAIN and a space, the span of
  // the inner statement starts at 8.
  const Case cases[] = {
      {"", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
      {"  // nothing\n", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
      {"MATCH (n RETURN n", "Cypher parse error [UnexpectedToken]: expected `)`, found `RETURN` at [9..15)"},
      {"RETURN 1; RETURN 2", "Cypher parse error [UnexpectedToken]: expected end of input, found `RETURN` at [10..16)"},
      {"EXPLAIN", "Cypher parse error [UnexpectedEof]: query has no clauses at [7..7)"},
      {"EXPLAIN SHOW INDEXES",
       "Cypher lower error: UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be the "
       "sole statement; it cannot be lowered to a query plan at [8..20)"},
      {"CREATE VECTOR INDEX v ON :Doc(e) METRIC cosine DIMENSION 3",
       "Cypher lower error: UnsupportedFeature: CREATE VECTOR INDEX is a schema command and must be the sole "
       "statement; it cannot be lowered to a query plan at [0..58)"},
      {"DROP INDEX i",
       "Cypher lower error: UnsupportedFeature: DROP INDEX is a schema command and must be the sole statement; it "
       "cannot be lowered to a query plan at [0..12)"},
      {"EXPLAIN CREATE INDEX FOR (p:P) ON (p.x)",
       "Cypher lower error: UnsupportedFeature: CREATE INDEX is a schema command and must be the sole statement; it "
       "cannot be lowered to a query plan at [8..39)"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.error(c.query), c.error) << c.query;
  // Nothing was declared by the refused statements.
  EXPECT_TRUE(w.schema().labels_.empty());
  // The pipeline still runs ordinary statements afterwards.
  const auto out = w.run("RETURN 1 AS x;;");
  // Trailing semicolons are accepted, whereas a second statement after one was refused above. The
  // check stops the test before out is dereferenced.
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->columns, std::vector<std::string>{"x"});
  ASSERT_EQ(out->rows.size(), 1u);
}

}  // namespace
}  // namespace korvel::query::testing
