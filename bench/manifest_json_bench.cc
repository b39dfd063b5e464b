// Parse and serialize throughput of a manifest body with 1,000 table descriptors (each with
// column and per-label statistics, side-cars and a label index), the catalog's largest document.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "korvel/core/manifest.h"

using namespace korvel;

namespace {

// Measures how fast a manifest turns into JSON and back. descriptor builds one synthetic table
// entry from its index, with varied keys, statistics and optional parts, and main puts 1,000 of
// them into a fresh manifest. That manifest is serialized once to get the text for parsing, then
// 20 times under the clock, and the text is parsed 20 times. Both rates are averages per round
// over the size of that one text.
core::SstDescriptor descriptor(std::uint32_t i) {
  core::SstDescriptor d;
  d.id_ = base::Uuid::new_v7();
  d.kind_ = i % 3 == 0 ? core::SstKind::Nodes : core::SstKind::EdgesFwd;
  d.scope_ = d.kind_ == core::SstKind::Nodes ? "" : "KNOWS";
  d.path_ = "sst/level0/" + d.id_.to_string() + ".parquet";
  d.size_bytes_ = 1'000'000 + i;
  d.row_count_ = 10'000 + i;
  d.created_at_ = base::Timestamp{1'700'000'000 + i, 123'456'789};
  // The cast keeps the low eight bits, so the fill byte starts again at 0 for i = 256.
  d.min_key_.fill(static_cast<std::uint8_t>(i));
  d.max_key_.fill(0xff);
  // Each table covers 100 lsns next to its neighbour's: i = 2 gives 200 to 299.
  d.min_lsn_ = i * 100ULL;
  d.max_lsn_ = i * 100ULL + 99;
  for (int p = 0; p < 4; ++p) {
    d.property_stats_.push_back({"prop_p" + std::to_string(p), 3, core::StatScalar::int64(-p),
                                 core::StatScalar::float64(1.5 * p), std::vector<std::uint8_t>(64, 7)});
    d.per_label_property_stats_.push_back({static_cast<std::uint32_t>(p), "p" + std::to_string(p), 1,
                                           core::StatScalar::utf8("aaa"), core::StatScalar::utf8("zzz"), std::nullopt});
  }
  if (d.kind_ == core::SstKind::Nodes) {
    d.kind_specific_ = core::NodeTableStats{5};
    d.label_index_ = core::LabelIndexDescriptor{"sst/level0/x.labels", 100, 2, 3, {{0, 2}, {1, 1}}};
    d.unique_property_indices_ = {{"email", "sst/level0/x.uniq", 10, 3}};
  } else {
    core::DegreeHistogram h;
    // Adds one key for each degree from 1 to 99, which matches the 99 given to the edge statistics
    // below.
    for (std::uint64_t k = 1; k < 100; ++k) h.add_key(k);
    d.kind_specific_ = core::EdgeTableStats{99, 0, h};
  }
  d.bloom_ = core::BloomDescriptor{"sst/level0/x.bloom", 4096, 10'000, 10, 4, 0xfeedbeefcafef00dULL};
  return d;
}

}  // namespace

int main() {
  core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
  for (std::uint32_t i = 0; i < 1000; ++i) m.ssts_.push_back(descriptor(i));
  // Copies the text, because the buffer behind the view belongs to a temporary that ends with this
  // statement.
  const auto text = std::string(m.to_json()->view());
  if (std::getenv("KORVEL_BENCH_DUMP")) std::fwrite(text.data(), 1, text.size(), stdout);
  constexpr int kRounds = 20;
  using Clock = std::chrono::steady_clock;

  auto t0 = Clock::now();
  std::size_t written = 0;
  for (int i = 0; i < kRounds; ++i) written += m.to_json()->size();
  auto t1 = Clock::now();
  std::size_t read = 0;
  // Summing the parsed table counts uses each result: 20 rounds of 1,000 tables give 20,000,
  // printed as checks.
  for (int i = 0; i < kRounds; ++i) read += core::Manifest::from_json(text)->ssts_.size();
  auto t2 = Clock::now();

  const double ser = std::chrono::duration<double>(t1 - t0).count() / kRounds;
  const double par = std::chrono::duration<double>(t2 - t1).count() / kRounds;
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("manifest body: %zu bytes, %zu descriptors (%zu checks)\n", text.size(), m.ssts_.size(), read + written * 0);
  std::printf("serialize: %.2f ms per body, %.0f MiB/s\n", ser * 1e3, mib / ser);
  std::printf("parse:     %.2f ms per body, %.0f MiB/s\n", par * 1e3, mib / par);
  return 0;
}
