/*
 * Checks how environment settings become switches, numbers and byte budgets. Most tests hand the
 * text straight to the parsing functions as an optional, where nullopt stands for an unset
 * variable, so they touch no process state. The last test changes one real variable and reads it
 * through the env_ wrappers, and its steps must stay in order because each reads what the step
 * before left.
 */
#include "korvel/base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel::base {
namespace {

using Value = std::optional<std::string_view>;

// White space is trimmed at the ends only, Unicode spaces included, and the whole remaining word
// must match, so "yess" and "t rue" are off. Unset, empty and invalid UTF-8 values are off too.
TEST(EnvSwitches, BooleanSwitchTrimsLowerCasesAndAcceptsFourWords) {
  const std::pair<Value, bool> cases[] = {
      {std::nullopt, false}, {"", false},        {"1", true},           {"on", true},
      {"YES", true},         {" True\t", true},  {"\xe2\x80\x83on\xc2\xa0", true},  // em space, no-break space
      {"0", false},          {"off", false},     {"2", false},          {"yess", false},
      {"t rue", false},      {"tru\xc3\xa9", false}, {"on\xff", false},  // not valid UTF-8
      {"\xc0\xa0on", false},  // overlong encoding of a space is not white space, it is invalid
  };
  for (const auto& [value, on] : cases) EXPECT_EQ(boolean_switch_on(value), on) << value.value_or("<unset>");
}

// The two lean opposite ways: an unexpected value leaves the cache on but the strict flag off.
// Neither trims, so " 0" does not switch the cache off and " 1" does not set the flag.
TEST(EnvSwitches, CacheSwitchIsOffOnlyForExactlyZeroAndStrictFlagOnlyForExactlyOne) {
  EXPECT_TRUE(cache_switch_on(std::nullopt));
  EXPECT_FALSE(cache_switch_on("0"));
  for (std::string_view v : {"", " 0", "0 ", "00", "false", "off", "\xff"}) EXPECT_TRUE(cache_switch_on(v)) << v;

  EXPECT_TRUE(exact_one_flag_on("1"));
  for (Value v : {Value{}, Value{""}, Value{" 1"}, Value{"1 "}, Value{"true"}, Value{"01"}})
    EXPECT_FALSE(exact_one_flag_on(v)) << v.value_or("<unset>");
}

// One leading plus and leading zeros are accepted. 2^64 - 1 is the largest value, and one more
// gives nullopt instead of wrapping to 0.
TEST(EnvSettings, UnsignedNumbersAreStrictDecimal) {
  const std::pair<Value, std::optional<std::uint64_t>> cases[] = {
      {"10", 10},
      {"+10", 10},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"10x", std::nullopt},
      {"-1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x40", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_u64_setting(value), expected) << value.value_or("<unset>");
}

// The number counts MiB, so "+64" gives 64 * 1048576 = 67108864 bytes. Text that does not parse
// gives the default, here 256 MiB, while "0" is a real budget of zero. 2^44 MiB would be 2^64
// bytes, one past the range, so it clamps.
TEST(EnvSettings, MibBudgetsScaleSaturateAndFallBackToTheDefault) {
  const std::pair<Value, std::uint64_t> cases[] = {
      {"+64", 67108864},
      {"-64", 268435456},
      {"64 ", 268435456},
      {"0x40", 268435456},
      {"", 268435456},
      {std::nullopt, 268435456},
      {"0", 0},
      {"17592186044415", 18446744073708503040ULL},  // 2^44 - 1: the largest that still fits
      {"17592186044416", 18446744073709551615ULL},  // 2^44 saturates
      {"18446744073709551616", 268435456},          // not a u64 at all: the default
  };
  for (const auto& [value, bytes] : cases) EXPECT_EQ(mib_budget_bytes(value, 256), bytes) << value.value_or("<unset>");
  EXPECT_EQ(mib_budget_bytes(std::nullopt, 512), 536870912u);
}

TEST(EnvSettings, WrappersReadTheProcessEnvironment) {
  constexpr const char* kName = "KORVEL_BASE_ENV_TEST_VARIABLE";
  ::unsetenv(kName);
  // These expectations need the variable cleared first, since the process may have inherited a
  // value.
  EXPECT_EQ(env_value(kName), std::nullopt);
  EXPECT_TRUE(env_cache_switch(kName));
  EXPECT_EQ(env_mib_budget(kName, 256), 268435456u);
  ::setenv(kName, " Yes ", 1);
  // " Yes " tells the two readers apart: the boolean switch trims and ignores case, the exact flag
  // does neither.
  EXPECT_TRUE(env_boolean_switch(kName));
  EXPECT_FALSE(env_exact_one_flag(kName));
  ::setenv(kName, "0", 1);
  EXPECT_FALSE(env_cache_switch(kName));
  EXPECT_EQ(env_u64_setting(kName), 0u);
  ::unsetenv(kName);
}

}  // namespace
}  // namespace korvel::base
