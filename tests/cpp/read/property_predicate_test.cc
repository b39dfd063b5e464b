/*
 * Pins down how a stored property value is tested against a predicate, in three layers that build
 * on each other. The first table fixes the order of a single value against a literal, including
 * the pairs that have no order. The second applies whole predicates to one value, passed by
 * pointer so that absence can be told from a stored null. The last test runs lists of predicates
 * over a property map, where the outcome of each lookup by name decides the result.
 */
#include "korvel/read/property_predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::read {
namespace {

using core::PropertyValue;
using core::StatScalar;
using P = PropertyPredicate;
// auto can only be deduced from a name with a single meaning, so overloading any of these four
// functions would stop the aliases from compiling.
const auto cmp = compare_predicate;
const auto in = in_predicate;
const auto is_null = is_null_predicate;
const auto is_not_null = is_not_null_predicate;

// NaN has no order against any number, itself included, so it is tried both as the stored value
// and as the literal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Numbers compare across integer and float types, and a plain integer also compares with date and
// timestamp literals. Date and datetime values do not: date 3 against date32 3 is Incomparable,
// not Equal.
TEST(CompareValueWithLiteral, Pairings) {
  struct Case {
    const char* what;
    PropertyValue value;
    StatScalar literal;
    // The order of the value relative to the literal, so 5 against 5.5 is Less.
    ValueOrder expected;
  };
  // Several rows catch shortcuts. Truncating -5.5 to -5 would make it Equal to -5, and converting
  // the largest int64 to double rounds it up to 2^63, again a false Equal. Text compares by
  // unsigned bytes: 0xc3 is 195, above 'z' at 122, but would be negative as a signed char.
  const std::vector<Case> cases = {
      {"bool", PropertyValue::boolean(false), StatScalar::boolean(true), ValueOrder::Less},
      {"int64", PropertyValue::i64(5), StatScalar::int64(5), ValueOrder::Equal},
      {"int32 widened", PropertyValue::i64(-3), StatScalar::int32(-2), ValueOrder::Less},
      {"date32 as integer", PropertyValue::i64(10), StatScalar::date32(9), ValueOrder::Greater},
      {"timestamp as integer", PropertyValue::i64(10), StatScalar::timestamp_micros_utc(10), ValueOrder::Equal},
      {"int against float", PropertyValue::i64(5), StatScalar::float64(5.0), ValueOrder::Equal},
      {"float against int", PropertyValue::f64(5.0), StatScalar::int64(5), ValueOrder::Equal},
      {"int below fraction", PropertyValue::i64(5), StatScalar::float64(5.5), ValueOrder::Less},
      {"negative fraction", PropertyValue::i64(-5), StatScalar::float64(-5.5), ValueOrder::Greater},
      {"float32 widened", PropertyValue::f64(0.5), StatScalar::float32(0.5f), ValueOrder::Equal},
      // 2^53 + 1 is not a double: exact comparison, no rounding of the integer.
      {"large int exact", PropertyValue::i64(9007199254740993), StatScalar::float64(9007199254740992.0),
       ValueOrder::Greater},
      {"int vs 2^63", PropertyValue::i64(std::numeric_limits<std::int64_t>::max()),
       StatScalar::float64(9223372036854775808.0), ValueOrder::Less},
      {"int vs -inf", PropertyValue::i64(std::numeric_limits<std::int64_t>::min()),
       StatScalar::float64(-INFINITY), ValueOrder::Greater},
      {"NaN value", PropertyValue::f64(kNaN), StatScalar::float64(1.0), ValueOrder::Incomparable},
      {"NaN literal", PropertyValue::f64(1.0), StatScalar::float64(kNaN), ValueOrder::Incomparable},
      {"NaN literal vs int", PropertyValue::i64(1), StatScalar::float64(kNaN), ValueOrder::Incomparable},
      {"str prefix", PropertyValue::str("ab"), StatScalar::utf8("abc"), ValueOrder::Less},
      {"str longer", PropertyValue::str("abc"), StatScalar::large_utf8("ab"), ValueOrder::Greater},
      {"str unsigned bytes", PropertyValue::str("\xc3\xa9"), StatScalar::utf8("z"), ValueOrder::Greater},
      {"bytes", PropertyValue::bytes({1, 0xff}), StatScalar::binary({1, 2}), ValueOrder::Greater},
      {"str vs int", PropertyValue::str("5"), StatScalar::int64(5), ValueOrder::Incomparable},
      {"date vs date32", PropertyValue::date(3), StatScalar::date32(3), ValueOrder::Incomparable},
      {"datetime vs ts", PropertyValue::datetime(3), StatScalar::timestamp_micros_utc(3), ValueOrder::Incomparable},
      {"float vs date32", PropertyValue::f64(3), StatScalar::date32(3), ValueOrder::Incomparable},
      {"list", PropertyValue::list({PropertyValue::i64(1)}), StatScalar::int64(1), ValueOrder::Incomparable},
      {"null", PropertyValue::null(), StatScalar::int64(1), ValueOrder::Incomparable},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_value_with_literal(c.value, c.literal), c.expected) << c.what;
}

// A pair without an order fails every comparison operator. Le therefore cannot be computed as "not
// Greater": NaN would then pass Le 1.0.
TEST(PropertyPredicate, Matches) {
  const PropertyValue five = PropertyValue::i64(5);
  const PropertyValue nan = PropertyValue::f64(kNaN);
  const PropertyValue ab = PropertyValue::str("ab");
  const PropertyValue null = PropertyValue::null();
  const PropertyValue date = PropertyValue::date(1);
  struct Case {
    const char* what;
    P predicate;
    // nullptr stands for a property the node lacks, &null for one stored as null; both satisfy
    // is_null. The pointers refer to the locals above, which must outlive the table.
    const PropertyValue* value;
    bool expected;
  };
  // An In list matches by the same numeric rules as Eq, so integer 5 is found in {5.0}, while an
  // empty list matches nothing. NaN still counts as not null.
  const std::vector<Case> cases = {
      {"eq int", cmp(PredicateOp::Eq, "p", StatScalar::int64(5)), &five, true},
      {"eq float 5.0", cmp(PredicateOp::Eq, "p", StatScalar::float64(5.0)), &five, true},
      {"lt", cmp(PredicateOp::Lt, "p", StatScalar::int64(6)), &five, true},
      {"le equal", cmp(PredicateOp::Le, "p", StatScalar::int64(5)), &five, true},
      {"gt fails", cmp(PredicateOp::Gt, "p", StatScalar::int64(5)), &five, false},
      {"ge", cmp(PredicateOp::Ge, "p", StatScalar::float64(4.5)), &five, true},
      {"nan eq", cmp(PredicateOp::Eq, "p", StatScalar::float64(kNaN)), &nan, false},
      {"nan le", cmp(PredicateOp::Le, "p", StatScalar::float64(1.0)), &nan, false},
      {"nan ge", cmp(PredicateOp::Ge, "p", StatScalar::float64(1.0)), &nan, false},
      {"nan in", in("p", {StatScalar::float64(kNaN), StatScalar::float64(1.0)}), &nan, false},
      {"prefix lt", cmp(PredicateOp::Lt, "p", StatScalar::utf8("abc")), &ab, true},
      {"prefix eq", cmp(PredicateOp::Eq, "p", StatScalar::utf8("abc")), &ab, false},
      {"in hit", in("p", {StatScalar::utf8("x"), StatScalar::utf8("ab")}), &ab, true},
      {"in mixed numeric", in("p", {StatScalar::float64(5.0)}), &five, true},
      {"in empty", in("p", {}), &five, false},
      {"in missing", in("p", {StatScalar::int64(5)}), nullptr, false},
      {"is null missing", is_null("p"), nullptr, true},
      {"is null null", is_null("p"), &null, true},
      {"is null value", is_null("p"), &five, false},
      {"not null missing", is_not_null("p"), nullptr, false},
      {"not null null", is_not_null("p"), &null, false},
      {"not null value", is_not_null("p"), &nan, true},
      {"ge on date", cmp(PredicateOp::Ge, "p", StatScalar::date32(0)), &date, false},
      {"eq on null", cmp(PredicateOp::Eq, "p", StatScalar::int64(5)), &null, false},
  };
  for (const Case& c : cases) EXPECT_EQ(predicate_matches(c.predicate, c.value), c.expected) << c.what;
}

TEST(EvalPredicates, AllMustPassAndMissingActsAsNull) {
  core::PropertyMap props;
  props.emplace("age", PropertyValue::i64(30));
  props.emplace("name", PropertyValue::str("ann"));
  // All three hold: 30 >= 18, the names are equal, and "email" is not in the map, which reads as
  // null.
  const std::vector<P> pass = {cmp(PredicateOp::Ge, "age", StatScalar::int64(18)),
                               cmp(PredicateOp::Eq, "name", StatScalar::utf8("ann")), is_null("email")};
  EXPECT_TRUE(eval_predicates(props, pass));
  // The first predicate passes and the second fails, so one success must not be enough.
  const std::vector<P> fail = {cmp(PredicateOp::Ge, "age", StatScalar::int64(18)), is_not_null("email")};
  EXPECT_FALSE(eval_predicates(props, fail));
  // With no predicates there is nothing to fail, so even an empty map passes.
  EXPECT_TRUE(eval_predicates({}, {}));
  EXPECT_TRUE(eval_predicates({}, std::vector<P>{is_null("a"), is_null("b")}));
  EXPECT_FALSE(eval_predicates({}, std::vector<P>{is_null("a"), is_not_null("b")}));
}

}  // namespace
}  // namespace korvel::read
