// SHOW INDEXES and SHOW CONSTRAINTS rows from a manifest.
#include <gtest/gtest.h>

#include "korvel/procedures/schema_listing.h"

namespace korvel::procedures {
namespace {

using core::RuntimeValue;

// "name|type|entityType|[labels]|[properties]" per row, for compact expectations.
std::vector<std::string> summary(const std::vector<core::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    // Reading the cells in the listing's column order keeps the text independent of how a Row
    // orders its keys.
    for (const auto& column : schema_listing_columns()) {
      if (!line.empty()) line += '|';
      const RuntimeValue& v = row.at(column);
      if (const auto* s = v.get_if<std::string>()) {
        line += *s;
      } else {
        line += '[';
        // A cell that is not a string is taken to be a list of strings. Each element ends with a
        // semicolon, so title and body give [title;body;].
        for (const auto& e : *v.get_if<core::RuntimeList>()) line += *e.get_if<std::string>() + ";";
        line += ']';
      }
    }
    // The loop visits listed columns only, so an extra column in the row would show up only in
    // this size check.
    EXPECT_EQ(row.size(), 5u);
    out.push_back(line);
  }
  return out;
}

// Only the two flags matter to these tests: `indexed` leads to a RANGE row among the indexes,
// `unique` to a uniq_ row among the constraints unless a declared constraint covers it.
core::PropertyDefRepr prop(std::string name, bool unique, bool indexed) {
  return {std::move(name), core::DataType::of(core::DataTypeKind::Utf8), true, unique, indexed};
}

TEST(SchemaListing, EmptyManifest) {
  const core::Manifest m;
  EXPECT_EQ(schema_listing_columns(), (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
  EXPECT_TRUE(show_indexes_rows(m).empty());
  EXPECT_TRUE(show_constraints_rows(m).empty());
}

TEST(SchemaListing, IndexesSortedByNameWhateverTheirKind) {
  core::Manifest m;
  // `id` is unique but not indexed, so it must give no index row. `email` stands before `age`
  // here, yet its row comes after, because rows are sorted by name.
  m.schema_.labels_["Person"] = {"Person", {prop("email", false, true), prop("id", true, false), prop("age", false, true)}};
  m.schema_.labels_["Zed"] = {"Zed", {prop("x", false, true)}};
  core::VectorIndexDescriptor v;
  v.name_ = "a_vec";
  v.label_ = "Doc";
  v.property_ = "e";
  m.vector_indexes_.push_back(v);
  core::TextIndexDescriptor t;
  t.name_ = "Zbody";
  t.label_ = "Doc";
  t.properties_ = {"title", "body"};
  m.text_indexes_.push_back(t);
  // Names compare by character code, so the uppercase Z of Zbody sorts before the lowercase a of
  // a_vec. Only rows are sorted: the properties inside a row keep their declared order, title
  // before body.
  EXPECT_EQ(summary(show_indexes_rows(m)), (std::vector<std::string>{
                                               "Zbody|FULLTEXT|NODE|[Doc;]|[title;body;]",
                                               "a_vec|VECTOR|NODE|[Doc;]|[e;]",
                                               "index_Person_age|RANGE|NODE|[Person;]|[age;]",
                                               "index_Person_email|RANGE|NODE|[Person;]|[email;]",
                                               "index_Zed_x|RANGE|NODE|[Zed;]|[x;]",
                                           }));
}

TEST(SchemaListing, ConstraintsAndUncoveredUniqueFlags) {
  core::Manifest m;
  m.schema_.labels_["Person"] = {"Person", {prop("email", true, false), prop("a", true, true), prop("b", false, false)}};
  // Declared in reverse name order, c_email before c_ab, so the expected rows also show that
  // constraints are sorted.
  m.schema_.constraints_.push_back({"c_email", "Person", {"email"}, core::ConstraintKind::Unique});
  m.schema_.constraints_.push_back({"c_ab", "Person", {"a", "b"}, core::ConstraintKind::Unique});
  // The flag on `email` is covered by c_email; the one on `a` is not covered by the composite.
  EXPECT_EQ(summary(show_constraints_rows(m)), (std::vector<std::string>{
                                                   "c_ab|UNIQUENESS|NODE|[Person;]|[a;b;]",
                                                   "c_email|UNIQUENESS|NODE|[Person;]|[email;]",
                                                   "uniq_Person_a|UNIQUENESS|NODE|[Person;]|[a;]",
                                               }));
}

}  // namespace
}  // namespace korvel::procedures
