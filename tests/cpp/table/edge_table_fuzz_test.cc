// Mutates written edge tables many thousands of times with a fixed seed and reads each result
// through every reader path. Half of the mutants get their hashes recomputed, so the damage
// reaches the decoders behind the checksums.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "../../fuzz/edge_table_exercise.h"
#include "edge_test_support.h"
#include "korvel/table/edge_table_columns.h"

namespace korvel::table {
namespace {

using testing::id_of;
using testing::rec;
using testing::reseal;
using testing::write_or_die;

std::vector<std::vector<std::uint8_t>> seed_tables() {
  core::EdgeTypeDef decl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  std::mt19937_64 rng(11);
  std::vector<EdgeSstRecord> mixed;
  for (std::uint64_t k = 0; k < 30; ++k) {
    const std::uint64_t n = 1 + k % 5;
    for (std::uint64_t p = 0; p < n; ++p) {
      auto r = rec(id_of(10 * k + 1), k % 2 ? id_of(p * 7, rng()) : id_of(rng() | 1, p), rng() % 100, rng() % 4 == 0);
      r.declared.resize(1);
      if (rng() % 2) r.declared[0] = std::to_string(rng() % 1000);
      if (rng() % 3 == 0) r.overflow_json = R"({"x":[1,2]})";
      mixed.push_back(r);
    }
  }
  std::sort(mixed.begin(), mixed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key_id, a.partner) < std::tie(b.key_id, b.partner);
  });
  std::vector<EdgeSstRecord> fenced;
  for (std::uint64_t k = 0; k < 65537; ++k) fenced.push_back(rec(id_of(k), id_of(0, k), k));
  // Large enough to be decoded side by side, with split and dense blocks of many sizes.
  std::vector<EdgeSstRecord> blocks;
  for (std::uint64_t k = 0; k < 1024; ++k) {
    std::vector<core::NodeId> partners;
    for (std::uint64_t p = 0; p < 1 + (k * 37) % 130; ++p)
      partners.push_back(k % 2 ? id_of(rng() | 1, p) : id_of(0, k * 1000 + p * p));
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const auto& partner : partners) blocks.push_back(rec(id_of(k + 1), partner, rng() % 1000, rng() % 9 == 0));
  }
  return {write_or_die(mixed, decl), write_or_die({}), write_or_die({rec(id_of(1), id_of(2), 3, true)}),
          write_or_die(fenced), write_or_die(blocks)};
}

void mutate(std::vector<std::uint8_t>& f, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  // Most mutations land in the footer or the first sections, where the structure is.
  auto position = [&] {
    const std::size_t n = f.size();
    return rng() % 2 ? n - 1 - pick(std::min<std::size_t>(n, 400)) : pick(std::min<std::size_t>(n, 2000));
  };
  const std::uint64_t interesting[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0xffff, 0xffffffffull, UINT64_MAX, f.size(), 1ull << 63};
  switch (rng() % 6) {
    case 0:
      for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) f[position()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      f.resize(pick(f.size()));
      break;
    case 2:
      for (std::size_t at = position(), k = 1 + pick(16); k > 0 && at < f.size(); --k, ++at) f[at] = static_cast<std::uint8_t>(rng());
      break;
    case 3: {
      const std::size_t at = position();
      const std::uint64_t v = interesting[pick(std::size(interesting))];
      const std::size_t width = std::size_t{1} << pick(4);
      for (std::size_t i = 0; i < width && at + i < f.size(); ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      break;
    }
    case 4:
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(position()), static_cast<std::uint8_t>(rng()));
      break;
    default:
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(position()));
      break;
  }
}

TEST(EdgeTableFuzz, MutatedTablesNeverCrashTheReader) {
  const auto seeds = seed_tables();
  for (const auto& s : seeds) ASSERT_TRUE(fuzzing::exercise_edge_table(s));

  std::mt19937_64 rng(20240611);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int opened = 0, runs = 0;
  // At least kMinRuns mutants however slow the machine; more while time allows.
  constexpr int kMinRuns = 1000;
  for (; runs < 40000 && (runs < kMinRuns || std::chrono::steady_clock::now() < deadline); ++runs) {
    // The large fenced table is costly to copy: pick it rarely.
    const std::size_t which = rng() % 16 == 0 ? 3 : rng() % 3;
    auto f = seeds[which];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !f.empty(); --m) mutate(f, rng);
    if (rng() % 2) reseal(f, /*sections=*/true);
    opened += fuzzing::exercise_edge_table(f);
  }
  RecordProperty("runs", runs);
  EXPECT_GT(opened, 0) << "resealed mutants must reach the readers behind the checks";
}

// The column read of a whole table must give what the full scan gives, edges or error text, on
// sound and damaged tables alike.
TEST(EdgeTableFuzz, ColumnReadAgreesWithTheFullScan) {
  const auto seeds = seed_tables();
  std::mt19937_64 rng(77);
  int compared = 0;
  const std::size_t large[] = {3, 4};
  for (std::size_t l : large) {
    auto reader = EdgeSstReader::open(base::Bytes::copy_of(std::span<const std::uint8_t>(seeds[l])));
    ASSERT_TRUE(reader && reader->edge_count() >= 65536) << "the large seeds must take the side-by-side decode";
  }
  for (int run = 0; run < 3000; ++run) {
    const std::size_t seed = run < 5 ? run : (rng() % 16 == 0 ? large[rng() % 2] : rng() % 3);
    auto f = seeds[seed];
    if (run >= 5) {
      for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !f.empty(); --m) mutate(f, rng);
      // A large table is also damaged anywhere in its partner blocks, not only near its ends.
      if (seed >= 3 && rng() % 2) f[rng() % f.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      if (rng() % 2) reseal(f, /*sections=*/true);
    }
    auto reader = EdgeSstReader::open(base::Bytes::copy_of(std::span<const std::uint8_t>(f)));
    if (!reader) continue;
    const auto all = reader->read_all();
    const auto columns = read_edge_columns(*reader);
    ASSERT_EQ(all.has_value(), columns.has_value()) << "run " << run;
    if (!all) {
      ASSERT_EQ(all.error().display(), columns.error().display()) << "run " << run;
      continue;
    }
    std::vector<EdgeSstEntry> expanded;
    for (std::size_t k = 0; k < columns->keys.size(); ++k)
      for (std::uint64_t e = columns->offsets[k]; e < columns->offsets[k + 1]; ++e)
        expanded.push_back(EdgeSstEntry{columns->keys[k], columns->partners[e], columns->lsns[e],
                                        columns->tombstones[e] != 0});
    ASSERT_EQ(expanded, *all) << "run " << run;
    ++compared;
  }
  EXPECT_GT(compared, 4);
}

}  // namespace
}  // namespace korvel::table
