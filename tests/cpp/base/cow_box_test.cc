#include "korvel/base/cow_box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace korvel::base {
namespace {

TEST(CowBox, CopiesShareUntilOneIsWrittenAndTheWriteStaysInThatCopy) {
  CowBox<std::vector<std::string>> a(std::vector<std::string>{"x"});
  const CowBox<std::vector<std::string>> b = a;
  EXPECT_EQ(&*std::as_const(a), &*b);  // a copy is a reference, not a new payload
  a->push_back("y");
  EXPECT_NE(&*std::as_const(a), &*b);
  EXPECT_EQ(*b, std::vector<std::string>{"x"});
  EXPECT_EQ(*std::as_const(a), (std::vector<std::string>{"x", "y"}));
  // A sole owner writes in place.
  const auto* before = &*std::as_const(a);
  a->push_back("z");
  EXPECT_EQ(&*std::as_const(a), before);
}

TEST(CowBox, EqualityComparesContentEvenWhenShared) {
  const CowBox<double> nan(std::nan(""));
  const CowBox<double> copy = nan;
  EXPECT_FALSE(nan == copy);  // NaN is unequal to itself, shared payload or not
  EXPECT_TRUE(CowBox<double>(1.0) == CowBox<double>(1.0));
  CowBox<double> moved(2.0);
  CowBox<double> target = std::move(moved);
  EXPECT_FALSE(static_cast<bool>(moved));  // NOLINT: checking the moved-from state
  EXPECT_FALSE(moved == target);
  const CowBox<double> empty_copy = moved;
  EXPECT_TRUE(empty_copy == moved);
}

}  // namespace
}  // namespace korvel::base
