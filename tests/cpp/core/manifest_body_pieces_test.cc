#include "korvel/core/manifest_body_pieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog_fixtures.h"
#include "korvel/base/hash.h"

namespace korvel::core {
namespace {

using testing::sample_manifest;
using testing::uuid_of;

std::string whole(const Manifest& m) { return std::string(m.to_json()->view()); }

WalSegmentDescriptor segment(std::uint64_t seq) {
  return {seq, "ns/wal/" + std::to_string(seq) + ".wal", seq * 10, seq % 2 ? std::optional<std::uint64_t>(seq) : std::nullopt};
}

// The body bytes of the sample manifest as they have always been written; stored bodies must stay
// readable and the own-body test compares bytes, so any change here is a format change.
TEST(ManifestBodyPieces, SampleBodyBytesAreUnchanged) {
  const std::string text = whole(sample_manifest());
  EXPECT_EQ(text.size(), 3528u);  // 3495 before bodies ended with their checksum
  EXPECT_EQ(base::xxh3_64(text), 6275694252581456663ull);
}

// Commit after commit, the pieces of the last version give the next body byte for byte as a whole
// encoding does: from an empty segment list and from a full one, with and without new labels.
TEST(ManifestBodyPieces, SuccessiveVersionsMatchAWholeEncoding) {
  for (Manifest m : {Manifest::bootstrap(uuid_of(0x11), base::Timestamp{1'700'000'000, 0}), sample_manifest()}) {
    auto pieces = ManifestBodyPieces::of(m);
    ASSERT_TRUE(pieces.has_value());
    for (std::uint64_t step = 0; step < 4; ++step) {
      Manifest next = m.next_version(uuid_of(0x22));
      next.created_at_ = base::Timestamp{1'700'000'100 + static_cast<std::int64_t>(step), 250'000};
      if (step == 1) next.label_dict_.intern("Town \"quoted\"");
      next.wal_segments_.push_back(segment(100 + step));
      if (step == 3) next.wal_segments_.push_back(segment(200));  // two at once
      auto body = pieces->body(next);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->view(), whole(next)) << "step " << step;
      EXPECT_TRUE(Manifest::from_json(body->view()).has_value());
      pieces->extend_segments(next);
      m = std::move(next);
    }
  }
}

// Pieces handed a manifest they were not built for still give its exact body, and refuse what a
// whole encoding refuses.
TEST(ManifestBodyPieces, OtherManifestsAreEncodedWhole) {
  const Manifest base = sample_manifest();
  auto pieces = ManifestBodyPieces::of(base);
  ASSERT_TRUE(pieces.has_value());
  Manifest flushed = base.next_version(uuid_of(0x22));
  flushed.ssts_.pop_back();
  flushed.wal_segments_.clear();
  EXPECT_EQ(pieces->body(flushed)->view(), whole(flushed));
  Manifest renumbered = base;
  renumbered.wal_segments_.back().seq_ = 9;
  EXPECT_EQ(pieces->body(renumbered)->view(), whole(renumbered));
  pieces->extend_segments(flushed);
  EXPECT_EQ(pieces->body(flushed)->view(), whole(flushed));

  Manifest bad = base;
  bad.vector_indexes_[0].alpha_ = std::numeric_limits<float>::infinity();
  auto refused = ManifestBodyPieces::of(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), bad.to_json().error());
}

}  // namespace
}  // namespace korvel::core
