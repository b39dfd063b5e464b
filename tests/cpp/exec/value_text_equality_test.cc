/*
 * Checks how a runtime value is rendered as text and when two runtime values count as equal. Both
 * tests walk a table of literal cases in one loop and print the debug form of the values when a
 * case fails, so the failing row can be found. Rendering is compared as a whole string, while
 * equality is asked in both argument orders. The node, relationship and path cases share two node
 * ids built at namespace scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvel/exec/values/value_equality.h"
#include "korvel/exec/values/value_text.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;
using RV = RuntimeValue;

// Dereferences the parse result unchecked, so the text must be a valid id; both uses pass fixed
// literals.
core::NodeId id_of(std::string_view text) { return *core::NodeId::parse(text); }
// Two distinct ids, needed for the cases that must differ by identity or by swapped endpoints.
const core::NodeId kA = id_of("00000000-0000-0000-0000-00000000000a");
const core::NodeId kB = id_of("01234567-89ab-cdef-0123-456789abcdef");

// A top-level string comes out raw, but inside a list or map the elements take their debug form
// with type name and quotes. Dates count days and datetimes count microseconds from 1970-01-01, so
// -1 falls in 1969. Day 2,932,897 is the day after 9999-12-31, which is where a year gains a sign
// and a fifth digit.
TEST(RenderValueText, ScalarsAndDebugForms) {
  const std::pair<RV, std::string> cases[] = {
      {RV::null(), ""},
      {RV::boolean(true), "true"},
      {RV::boolean(false), "false"},
      {RV::integer(-42), "-42"},
      {RV::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {RV::floating(1.0), "1"},
      {RV::floating(0.5), "0.5"},
      {RV::floating(-3.25), "-3.25"},
      {RV::floating(0.0), "0"},
      {RV::floating(-0.0), "-0"},
      {RV::floating(1e20), "100000000000000000000"},
      {RV::floating(1.5e-7), "0.00000015"},
      {RV::floating(0.1), "0.1"},
      {RV::floating(123456.789), "123456.789"},
      {RV::floating(std::nan("")), "NaN"},
      {RV::floating(INFINITY), "inf"},
      {RV::floating(-INFINITY), "-inf"},
      {RV::string("a\"b"), "a\"b"},
      {RV::list({RV::integer(1), RV::integer(2)}), "List([Integer(1), Integer(2)])"},
      {RV::map({{"a", RV::string("x")}}), "Map({\"a\": String(\"x\")})"},
      {RV::date(0), "1970-01-01"},
      {RV::date(-1), "1969-12-31"},
      {RV::date(2'932'897), "+10000-01-01"},
      {RV::date(-719'529), "-0001-12-31"},
      {RV::datetime(0), "1970-01-01T00:00:00Z"},
      {RV::datetime(-1), "1969-12-31T23:59:59.999999Z"},
      {RV::datetime(1'500'000), "1970-01-01T00:00:01.500Z"},
      {RV::datetime(std::numeric_limits<std::int64_t>::min()), "-290308-12-21T19:59:05.224192Z"},
      {RV::bytes({0, 255}), "Bytes([0, 255])"},
  };
  // The rendered text drops the type (floating 1.0 gives 1), so a failure also prints the debug
  // form.
  for (const auto& [value, text] : cases) EXPECT_EQ(render_value_text(value), text) << value.debug();
  // The largest double is written out digit by digit: 309 digits, no exponent.
  const std::string max = render_value_text(RV::floating(std::numeric_limits<double>::max()));
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 6), "179769");
  // The smallest positive double: two characters for the leading "0.", 323 zeros and the digit 5,
  // 326 in all.
  EXPECT_EQ(render_value_text(RV::floating(5e-324)).size(), 2 + 323 + 1);
}

// Integers and floats compare as doubles: 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so it rounds to 2^53 and equals the float. Other type pairs do not convert, so day 0 and
// microsecond 0 differ although both mean the start of 1970.
TEST(RuntimeValuesEqual, CypherEqualityTable) {
  const double nan = std::nan("");
  struct Case {
    RV a;
    RV b;
    // False stands for a definite no as well as for a null answer.
    bool equal;
  };
  // In the entity cases labels and properties differ on purpose where equality must still hold,
  // and swapping a relationship's endpoints must break it.
  const Case cases[] = {
      {RV::integer(1), RV::floating(1.0), true},
      {RV::floating(1.0), RV::integer(1), true},
      {RV::integer(9007199254740993), RV::floating(9007199254740992.0), true},
      {RV::floating(-0.0), RV::floating(0.0), true},
      {RV::floating(nan), RV::floating(nan), false},
      {RV::integer(1), RV::string("1"), false},
      {RV::boolean(true), RV::integer(1), false},
      {RV::string("ab"), RV::string("ab"), true},
      {RV::date(3), RV::date(3), true},
      {RV::date(0), RV::datetime(0), false},
      {RV::null(), RV::null(), false},
      {RV::null(), RV::integer(1), false},
      // Lists and maps compare pair by pair with the same equality; a null pair leaves the answer
      // null, which is not true.
      {RV::list({RV::integer(1)}), RV::list({RV::floating(1.0)}), true},
      {RV::list({RV::null()}), RV::list({RV::null()}), false},
      {RV::map({{"a", RV::null()}}), RV::map({{"a", RV::null()}}), false},
      {RV::list({}), RV::list({}), true},
      {RV::map({{"a", RV::integer(1)}}), RV::map({{"a", RV::integer(1)}}), true},
      {RV::map({{"a", RV::integer(1)}}), RV::map({{"a", RV::floating(1.0)}}), true},
      {RV::list({RV::integer(1)}), RV::integer(1), false},
      // Nodes by id, relationships by type and endpoints.
      {RV::node({kA, {"X"}, {{"p", RV::integer(1)}}}), RV::node({kA, {}, {}}), true},
      {RV::node({kA, {}, {}}), RV::node({kB, {}, {}}), false},
      {RV::rel({"T", kA, kB, {{"w", RV::integer(1)}}}), RV::rel({"T", kA, kB, {}}), true},
      {RV::rel({"T", kA, kB, {}}), RV::rel({"T", kB, kA, {}}), false},
      {RV::rel({"T", kA, kB, {}}), RV::rel({"U", kA, kB, {}}), false},
      // Paths element by element: the same nodes and relationships in the same order.
      {RV::path({RV::node({kA, {"X"}, {}}), RV::rel({"T", kA, kB, {}}), RV::node({kB, {}, {}})}),
       RV::path({RV::node({kA, {}, {}}), RV::rel({"T", kA, kB, {}}), RV::node({kB, {}, {}})}), true},
      {RV::path({RV::node({kA, {}, {}})}), RV::path({RV::node({kB, {}, {}})}), false},
      {RV::path({RV::node({kA, {}, {}})}), RV::path({RV::node({kA, {}, {}}), RV::rel({"T", kA, kB, {}}),
                                                     RV::node({kB, {}, {}})}), false},
      {RV::path({RV::node({kA, {}, {}})}), RV::list({RV::node({kA, {}, {}})}), false},
      // Never equal, even to an identical value.
      {RV::bytes({1}), RV::bytes({1}), false},
      {RV::vector({1.0f}), RV::vector({1.0f}), false},
      {RV::vector8({1}, 0.5f), RV::vector8({1}, 0.5f), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_values_equal(c.a, c.b), c.equal) << c.a.debug() << " = " << c.b.debug();
    // The swapped call catches a rule that handles a type pair in one order only.
    EXPECT_EQ(runtime_values_equal(c.b, c.a), c.equal) << c.b.debug() << " = " << c.a.debug();
  }
}

}  // namespace
}  // namespace korvel::exec
