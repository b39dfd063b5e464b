// Feeds the JSON readers many thousands of mutated and generated documents with a fixed seed,
// within a time bound. KORVEL_FUZZ_ITERATIONS raises the count for a longer run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "catalog_fixtures.h"
#include "json_readers_exercise.h"

namespace korvel::core {
namespace {

// Starting documents come from the writers themselves, so mutation begins at text the readers
// accept and reaches deeper than random bytes would.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.emplace_back(testing::sample_manifest().to_json()->view());
  out.emplace_back(Manifest::bootstrap(testing::uuid_of(1), base::Timestamp{}).to_json()->view());
  out.emplace_back(ManifestPointer{7, 1, "ns/manifest/v0000000000000007.json"}.to_json().view());
  PropertyMap props{{"b", PropertyValue::bytes({1, 2})},
                    {"d", PropertyValue::date(3)},
                    {"l", PropertyValue::list({PropertyValue::map({{"x", PropertyValue::vec({1.5f})}})})},
                    {"q", PropertyValue::vec_i8({1, -1}, 0.25f)},
                    {"s", PropertyValue::str("\xe2\x82\xac\\\"")},
                    {"t", PropertyValue::datetime(-9)}};
  out.emplace_back(NodeWriteRecord{props, 3, {0, 1}}.to_json()->view());
  out.emplace_back(EdgeWriteRecord{props, 3}.to_json()->view());
  return out;
}

// Some numbers sit just past a limit: 18446744073709551616 is one above the unsigned 64-bit
// maximum, and -9223372036854775809 one below the signed minimum. The three bytes from \xed encode
// a surrogate, which UTF-8 forbids, and the bracket runs push nesting depth.
const std::vector<std::string> kFragments = {
    "{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "null", "true", "-0", "1e400", "1e-400",
    "18446744073709551616", "-9223372036854775809", "1.5", "\"$map\"", "\"$list\"", "\"$i8vec\"", "\"kind\"",
    "\"type\"", "\"value\"", "\xff", "\xc3", "\xed\xa0\x80", std::string(200, '['), std::string(200, '{')};

void mutate(std::string& s, std::mt19937_64& rng) {
  // Returns 0 for an empty range, since a remainder by zero is undefined.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  switch (rng() % 6) {
    case 0:
      if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:
      // Only ever shortens: the new length lies between 0 and the present size.
      s.resize(pick(s.size() + 1));
      break;
    case 2:
      s.insert(pick(s.size() + 1), kFragments[pick(kFragments.size())]);
      break;
    case 3:
      // Takes out one to eight bytes; erase stops at the end of the string by itself.
      if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
      break;
    case 4: {  // duplicate a slice elsewhere (repeated keys, extra elements)
      if (s.empty()) break;
      const std::size_t from = pick(s.size());
      const std::string slice = s.substr(from, 1 + pick(40));
      s.insert(pick(s.size() + 1), slice);
      break;
    }
    default:
      for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(rng()));
  }
}

TEST(JsonReadersFuzz, HostileInputGivesErrorValuesNeverACrash) {
  const char* env = std::getenv("KORVEL_FUZZ_ITERATIONS");
  // The count must exceed 1000 or the last check fails; text that atol cannot read counts as 0.
  const long iterations = env != nullptr ? std::atol(env) : 20'000;
  // Whichever comes first, count or deadline, ends the loop: 30 seconds by default, an hour when
  // the variable is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env != nullptr ? 3600 : 30);
  const auto base = seeds();
  std::mt19937_64 rng(20240611);
  long run = 0;
  for (; run < iterations && std::chrono::steady_clock::now() < deadline; ++run) {
    std::string input = base[rng() % base.size()];
    // Stacks one to four mutations, so later ones act on already damaged text.
    for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) mutate(input, rng);
    ASSERT_TRUE(fuzzing::exercise_json_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}))
        << "did not survive a round trip: " << input;
  }
  // The unmutated seeds must round-trip too.
  for (const auto& seed : base) {
    EXPECT_TRUE(fuzzing::exercise_json_readers({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}));
  }
  // Keeps a run cut short by the deadline from passing after only a few inputs.
  EXPECT_GT(run, 1000);
}

}  // namespace
}  // namespace korvel::core
