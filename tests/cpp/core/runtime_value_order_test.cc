/*
 * Checks compare_runtime_values against a table of value pairs, running each pair in both argument
 * orders so that one row pins two results. Outcomes are turned into words before they are
 * compared, so a failure prints readable text. Rows expecting no order cover null, NaN, mixed
 * kinds other than integer with float, and the container, vector, bytes and graph kinds even when
 * both sides are alike.
 */
#include "korvel/core/runtime_value_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <string>

namespace korvel::core {
namespace {

using RV = RuntimeValue;
constexpr auto kLess = std::partial_ordering::less;
constexpr auto kEqual = std::partial_ordering::equivalent;
constexpr auto kGreater = std::partial_ordering::greater;
constexpr auto kNone = std::partial_ordering::unordered;

// The last return stands for unordered, the one value of std::partial_ordering left after the
// three tests.
const char* name_of(std::partial_ordering o) {
  if (o == kLess) return "less";
  if (o == kEqual) return "equal";
  if (o == kGreater) return "greater";
  return "incomparable";
}

TEST(CompareRuntimeValues, TableOfPairsAndTheirSwaps) {
  const double nan = std::nan("");
  const auto i64_min = std::numeric_limits<std::int64_t>::min();
  const NodeId id = *NodeId::parse("00000000-0000-0000-0000-00000000000a");
  struct Case {
    RV left;
    RV right;
    std::partial_ordering expected;
  };
  // The rounding row works because 9007199254740993 is 2^53 + 1, halfway between two doubles. It
  // rounds to the even one, 2^53, and so equals the float beside it.
  const Case cases[] = {
      {RV::boolean(false), RV::boolean(true), kLess},
      {RV::boolean(true), RV::boolean(true), kEqual},
      {RV::integer(i64_min), RV::integer(0), kLess},
      {RV::integer(1), RV::floating(1.0), kEqual},
      {RV::integer(2), RV::floating(1.5), kGreater},
      // The integer is rounded to the nearest double before the comparison.
      {RV::integer(9007199254740993), RV::floating(9007199254740992.0), kEqual},
      {RV::floating(-0.0), RV::floating(0.0), kEqual},
      {RV::floating(-INFINITY), RV::integer(i64_min), kLess},
      {RV::floating(nan), RV::floating(nan), kNone},
      {RV::floating(nan), RV::integer(1), kNone},
      {RV::floating(nan), RV::floating(INFINITY), kNone},
      {RV::string("B"), RV::string("a"), kLess},
      {RV::string("ab"), RV::string("abc"), kLess},
      {RV::string(""), RV::string(""), kEqual},
      {RV::string("\xc3\xa9"), RV::string("z"), kGreater},  // é after z: unsigned bytes
      {RV::date(-1), RV::date(0), kLess},
      {RV::datetime(5), RV::datetime(5), kEqual},
      {RV::null(), RV::null(), kNone},
      {RV::null(), RV::integer(1), kNone},
      {RV::date(0), RV::datetime(0), kNone},
      {RV::string("1"), RV::integer(1), kNone},
      {RV::boolean(true), RV::integer(1), kNone},
      {RV::list({RV::integer(1)}), RV::list({RV::integer(1)}), kNone},
      {RV::map({}), RV::map({}), kNone},
      {RV::bytes({1}), RV::bytes({1}), kNone},
      {RV::vector({1.0f}), RV::vector({1.0f}), kNone},
      {RV::vector8({1}, 1.0f), RV::vector8({1}, 1.0f), kNone},
      {RV::path({}), RV::path({}), kNone},
      {RV::node(NodeValue{id, {}, {}}), RV::node(NodeValue{id, {}, {}}), kNone},
      {RV::rel(RelValue{"T", id, id, {}}), RV::rel(RelValue{"T", id, id, {}}), kNone},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name_of(compare_runtime_values(c.left, c.right)), name_of(c.expected))
        << c.left.debug() << " vs " << c.right.debug();
    // Antisymmetry: swapping the arguments swaps less and greater.
    const auto swapped = c.expected == kLess ? kGreater : c.expected == kGreater ? kLess : c.expected;
    // Integer 2 against 1.5 expects greater, so 1.5 against 2 must give less. Equal and
    // incomparable are their own mirror images and pass through unchanged.
    EXPECT_STREQ(name_of(compare_runtime_values(c.right, c.left)), name_of(swapped))
        << c.right.debug() << " vs " << c.left.debug();
  }
}

}  // namespace
}  // namespace korvel::core
