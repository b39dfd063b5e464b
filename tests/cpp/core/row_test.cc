// The row of bindings: name order, replacement, removal and equality whatever the order in
// which names were bound.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "korvel/core/runtime_value.h"

namespace korvel::core {
namespace {

std::string names_of(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) out += name + "=" + value.debug() + " ";
  return out;
}

TEST(RowTest, BindingsIterateInByteOrderOfTheirNames) {
  Row row;
  for (const char* name : {"b", "a", "\xc3\xa9", "B", "ab", ""}) row.insert_or_assign(name, RuntimeValue::integer(1));
  EXPECT_EQ(names_of(row), "=Integer(1) B=Integer(1) a=Integer(1) ab=Integer(1) b=Integer(1) \xc3\xa9=Integer(1) ");

  // Binding again replaces; try_emplace and an initialiser list keep the first value.
  row.insert_or_assign(std::string("a"), RuntimeValue::integer(2));
  EXPECT_FALSE(row.try_emplace("a", RuntimeValue::integer(3)).second);
  EXPECT_EQ(row.at("a"), RuntimeValue::integer(2));
  const Row listed{{"x", RuntimeValue::integer(1)}, {"x", RuntimeValue::integer(2)}};
  EXPECT_EQ(names_of(listed), "x=Integer(1) ");

  EXPECT_EQ(row.erase("ab"), 1u);
  EXPECT_EQ(row.erase("ab"), 0u);
  EXPECT_FALSE(row.contains("ab"));
  EXPECT_EQ(row.find("zz"), row.end());
  EXPECT_EQ(row.size(), 5u);
}

TEST(RowTest, EqualityIgnoresBindingOrderAndCopiesWithRoomAreEqual) {
  Row a;
  a.insert_or_assign("x", RuntimeValue::string("s"));
  a.insert_or_assign("y", RuntimeValue::null());
  Row b;
  b.insert_or_assign("y", RuntimeValue::null());
  b.insert_or_assign("x", RuntimeValue::string("s"));
  EXPECT_EQ(a, b);
  Row c = a.with_room(2);
  EXPECT_EQ(c, a);
  c.insert_or_assign("z", RuntimeValue::integer(1));
  EXPECT_NE(c, a);
  // A NaN equals nothing, so a row holding one is not equal to itself.
  Row nan;
  nan.insert_or_assign("f", RuntimeValue::floating(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(maps_equal(nan, nan));
}

}  // namespace
}  // namespace korvel::core
