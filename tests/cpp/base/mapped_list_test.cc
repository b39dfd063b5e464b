#include "korvel/base/mapped_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "korvel/base/parallel_sort.h"

namespace korvel::base {
namespace {

// Growing, shrinking and swapping move a list between malloc'd and mapped blocks; each block must
// go back the way it came (ASan reports a mapped block handed to free, and the reverse).
TEST(MappedList, KeepsItsValuesAcrossTheMappingSize) {
  const std::size_t past = 3 * kMappedListMinBytes / sizeof(std::uint64_t);
  MappedList<std::uint64_t> grown;
  for (std::size_t i = 0; i < past; ++i) grown.push_back(i * 7);
  MappedList<std::uint64_t> small(10, 3);
  grown.swap(small);
  ASSERT_EQ(small.size(), past);
  EXPECT_EQ(grown, MappedList<std::uint64_t>(10, 3));
  small.resize(100);
  small.shrink_to_fit();  // from a mapped block back to a malloc'd one
  for (std::size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], i * 7) << i;
  MappedList<std::uint64_t> copy(small.begin(), small.end());
  copy.resize(past, 1);
  EXPECT_EQ(copy.back(), 1u);
  EXPECT_EQ(copy[99], 99u * 7);
}

TEST(MappedList, SortsSideBySideAsASingleSortWould) {
  std::mt19937_64 rng(11);
  const std::size_t n = (std::size_t{1} << 16) * 5 + 3;  // several runs, their merge buffer mapped
  MappedList<std::pair<std::uint64_t, std::uint64_t>> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = {rng() % 1000, i};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected(values.begin(), values.end());
  std::sort(expected.begin(), expected.end());
  parallel_sort(values);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin(), expected.end()));
}

}  // namespace
}  // namespace korvel::base
