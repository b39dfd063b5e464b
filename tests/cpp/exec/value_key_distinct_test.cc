/*
 * Pins down how values and rows are turned into keys, and how keys are used to number and
 * deduplicate them. The text key is the reference: its spelling is checked form by form, and the
 * compact binary key must then split the same values into the same classes. KeyTable numbers
 * distinct keys in order of first arrival. distinct_rows is stricter than the text key, since two
 * nodes with one id share a key but stay separate rows when their properties differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/values/compact_key.h"
#include "korvel/exec/values/key_table.h"
#include "korvel/exec/values/value_key.h"

namespace korvel::exec {
namespace {

using core::Row;
using RV = core::RuntimeValue;

core::NodeId id_of(std::string_view text) { return *core::NodeId::parse(text); }
const core::NodeId kA = id_of("00000000-0000-0000-0000-00000000000a");
const core::NodeId kB = id_of("01234567-89ab-cdef-0123-456789abcdef");

TEST(ValueKey, EveryForm) {
  // Lengths count bytes and precede the content, so "a;b:c=d" needs no escaping and the two-byte
  // \xc3\xa9 is S2. Map entries are written in key order, whatever order they were given in. A
  // node's labels and properties, and a relationship's properties, leave no trace in the key. A
  // float folds -0.0 into 0.0, but a vector element keeps its sign bit: 80000000.
  const std::pair<RV, std::string> cases[] = {
      {RV::null(), "Z;"},
      {RV::boolean(true), "B1"},
      {RV::boolean(false), "B0"},
      {RV::integer(42), "I42;"},
      {RV::integer(-7), "I-7;"},
      {RV::floating(1.0), "F3ff0000000000000;"},
      {RV::floating(-0.0), "F0000000000000000;"},
      {RV::floating(0.0), "F0000000000000000;"},
      {RV::string("ab"), "S2:ab"},
      {RV::string(""), "S0:"},
      {RV::string("a;b:c=d"), "S7:a;b:c=d"},
      {RV::string("\xc3\xa9"), "S2:\xc3\xa9"},
      {RV::list({}), "L0:"},
      {RV::list({RV::integer(1), RV::string("x")}), "L2:I1;S1:x"},
      {RV::list({RV::integer(1)}), "L1:I1;"},
      {RV::map({}), "M0:"},
      {RV::map({{"b", RV::null()}, {"a", RV::integer(1)}}), "M2:1=aI1;1=bZ;"},
      {RV::node({kA, {"L"}, {{"p", RV::integer(1)}}}), "N00000000-0000-0000-0000-00000000000a;"},
      {RV::rel({"KNOWS", kA, kB, {{"w", RV::integer(1)}}}),
       "R5:KNOWS00000000-0000-0000-0000-00000000000a>01234567-89ab-cdef-0123-456789abcdef;"},
      {RV::date(-1), "D-1;"},
      {RV::datetime(1700000000000000), "T1700000000000000;"},
      {RV::bytes({0, 255, 16}), "Y3:00ff10"},
      {RV::vector({1.0f, -0.0f}), "V2:3f80000080000000"},
      {RV::vector8({1, -1}, 0.5f), "W3f000000:2:01ff"},
      {RV::path({RV::node({kA, {}, {}})}), "P1:N00000000-0000-0000-0000-00000000000a;"},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(value_key(value), key) << value.debug();
}

// The binary keys of hashing agree with the text keys: any two values (and any two sequences of
// values, as grouping concatenates them) have equal compact keys exactly when their text keys are
// equal.
TEST(CompactKey, EqualExactlyWhenTheTextKeysAre) {
  const double nan = std::nan("");
  // The minus flips the sign bit, so this NaN differs in its bits from nan and must get another
  // key.
  const double other_nan = -std::nan("1");
  // The list holds near misses: the string "I1;" spells the text key of integer 1, and the list
  // ["a", "b"] has the same letters as ["ab"].
  const std::vector<RV> values = {
      RV::null(), RV::boolean(true), RV::boolean(false), RV::integer(0), RV::integer(1), RV::integer(-1),
      RV::integer(49), RV::integer(12337), RV::floating(1.0), RV::floating(0.0), RV::floating(-0.0),
      RV::floating(nan), RV::floating(nan), RV::floating(other_nan), RV::string(""), RV::string("1"),
      RV::string("I1;"), RV::string("a"), RV::string("ab"), RV::string(std::string("1\0", 2)), RV::string(std::string(1, '\0')),
      RV::string(std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)),
      RV::list({}), RV::list({RV::integer(1)}), RV::list({RV::floating(1.0)}), RV::list({RV::string("a"), RV::string("b")}),
      RV::list({RV::string("ab")}), RV::list({RV::floating(nan)}), RV::list({RV::floating(-0.0)}),
      RV::list({RV::floating(0.0)}), RV::map({}), RV::map({{"a", RV::integer(1)}}), RV::map({{"a", RV::floating(1.0)}}),
      RV::node({kA, {}, {}}), RV::node({kA, {"L"}, {{"p", RV::integer(1)}}}), RV::node({kB, {}, {}}),
      RV::rel({"T", kA, kB, {}}), RV::rel({"T", kB, kA, {}}), RV::date(1), RV::date(-1), RV::datetime(1),
      RV::bytes({}), RV::bytes({1}), RV::vector({0.0f}), RV::vector({-0.0f}), RV::vector8({1}, 0.5f),
      RV::path({RV::node({kA, {}, {}})}),
  };
  // Nothing separates the parts, so each compact key has to mark its own end for the comparisons
  // below to hold.
  auto compact = [](const std::vector<const RV*>& parts) {
    std::string out;
    for (const RV* v : parts) append_compact_key(*v, out);
    return out;
  };
  // The "|" marks where a part ends. No value in the list has one in its key, so two parts cannot
  // read as one.
  auto text = [](const std::vector<const RV*>& parts) {
    std::string out;
    for (const RV* v : parts) out += value_key(*v) + "|";
    return out;
  };
  for (const RV& a : values) {
    for (const RV& b : values) {
      // Comparing the two results checks both directions: a collision in the compact key fails,
      // and so does a split of values that the text key joins.
      EXPECT_EQ(compact({&a}) == compact({&b}), value_key(a) == value_key(b)) << a.debug() << " " << b.debug();
      for (const RV& c : values) {
        // Concatenations of two against a single value or two: the parts never run into each other.
        EXPECT_EQ(compact({&a, &b}) == compact({&c}), text({&a, &b}) == text({&c}));
        EXPECT_EQ(compact({&a, &b}) == compact({&b, &c}), text({&a, &b}) == text({&b, &c}))
            << a.debug() << " " << b.debug() << " " << c.debug();
      }
    }
  }
}

TEST(KeyTable, NumbersKeysInArrivalOrderThroughGrowth) {
  KeyTable table;
  // The second round inserts the same keys again: each must return its old number with fresh
  // false, and key() is then read with all 5000 keys in the table.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < 5000; ++i) {
      // Each key ends in the digits of i, which keeps the keys distinct, while multiples of 7 get
      // up to 49 leading x's to vary the length: i = 14 gives fourteen x's and "14".
      const std::string key = i % 7 == 0 ? std::string(i % 50, 'x') + std::to_string(i) : std::to_string(i);
      const auto [number, fresh] = table.insert(key);
      EXPECT_EQ(number, i);
      EXPECT_EQ(fresh, round == 0);
      EXPECT_EQ(table.key(number), key);
    }
  }
  EXPECT_EQ(table.size(), 5000u);
  // The empty key is a key like any other.
  EXPECT_EQ(table.insert("").first, 5000u);
  // Relies on the line above having inserted the empty key.
  EXPECT_FALSE(table.insert("").second);
}

TEST(RowKey, BindingsInNameOrder) {
  // A ";" follows each value's own key, so I1; is followed by a second one, while S1:x, which has
  // no end mark, gets just one.
  EXPECT_EQ(row_key(Row{{"n", RV::integer(1)}, {"m", RV::string("x")}}), "m=S1:x;n=I1;;");
  EXPECT_EQ(row_key(Row{}), "");
}

std::vector<Row> rows_of(std::vector<RV> values) {
  std::vector<Row> rows;
  for (auto& v : values) rows.push_back(Row{{"x", std::move(v)}});
  return rows;
}

// Goes through the debug text because a NaN is not equal to itself.
std::vector<std::string> keys_of(const std::vector<Row>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.at("x").debug());
  return keys;
}

TEST(DistinctRows, FirstOccurrenceInInputOrder) {
  const double nan = std::nan("");
  struct Case {
    std::vector<RV> input;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {{}, {}},
      {{RV::integer(1)}, {"Integer(1)"}},
      {{RV::integer(10), RV::integer(2), RV::integer(10)}, {"Integer(10)", "Integer(2)"}},
      {{RV::integer(3), RV::integer(1), RV::integer(2), RV::integer(1)}, {"Integer(3)", "Integer(1)", "Integer(2)"}},
      // Structural: 1 and 1.0 both stay; the zeros collapse onto the first.
      {{RV::integer(1), RV::floating(1.0)}, {"Integer(1)", "Float(1.0)"}},
      {{RV::floating(-0.0), RV::floating(0.0)}, {"Float(-0.0)"}},
      // A NaN equals a NaN of the same key, also inside a list, as grouping puts them in one group;
      // NaNs of other bits have other keys, and other groups.
      {{RV::floating(nan), RV::floating(nan), RV::list({RV::floating(nan)}), RV::list({RV::floating(nan)})},
       {"Float(NaN)", "List([Float(NaN)])"}},
      {{RV::floating(nan), RV::floating(-nan), RV::floating(nan)}, {"Float(NaN)", "Float(NaN)"}},
      // One id: collapse only with equal labels and properties.
      {{RV::node({kA, {}, {{"p", RV::integer(1)}}}), RV::node({kA, {}, {{"p", RV::integer(2)}}}),
        RV::node({kA, {}, {{"p", RV::integer(1)}}})},
       {RV::node({kA, {}, {{"p", RV::integer(1)}}}).debug(), RV::node({kA, {}, {{"p", RV::integer(2)}}}).debug()}},
  };
  // In the last NaN case both results print as Float(NaN): the negated NaN has its own key, and
  // the third value joins the first. In the node case all three share one id and so one key, which
  // alone does not merge them.
  for (const auto& c : cases) EXPECT_EQ(keys_of(distinct_rows(rows_of(c.input)).value()), c.output);
}

TEST(DistinctRows, WholeRowsAndManyNaNs) {
  std::vector<Row> rows = {
      Row{{"a", RV::integer(1)}, {"b", RV::integer(2)}},
      Row{{"a", RV::integer(1)}},
      Row{{"a", RV::integer(1)}, {"b", RV::integer(2)}},
      Row{{"a", RV::integer(1)}, {"b", RV::integer(3)}},
  };
  // rows is not moved from here, because the checks below still read it.
  const auto out = distinct_rows(rows).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], rows[0]);
  EXPECT_EQ(out[1], rows[1]);
  EXPECT_EQ(out[2], rows[3]);
  // Many rows of one NaN are one row.
  std::vector<Row> nans(20000, Row{{"x", RV::floating(std::nan(""))}});
  EXPECT_EQ(distinct_rows(std::move(nans)).value().size(), 1u);
}

}  // namespace
}  // namespace korvel::exec
