/*
 * Checks that a WAL segment number can be claimed by one content and that listing recovers the
 * numbers from file names. Segments go into an in-memory namespace and are read back through fetch
 * and list. Putting equal bytes again succeeds, while different bytes under a taken number are
 * refused.
 */
#include <gtest/gtest.h>

#include "korvel/storage/wal_store.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

// Both ends are included: 1 to 2 gives two records.
base::Bytes segment_of(std::uint64_t first, std::uint64_t last) {
  return *encode_wal_segment(testing::records_for_lsns(first, last));
}

TEST(WalStore, CreateOnlyPutClaimsASequenceNumber) {
  NamespaceContext ns = testing::memory_namespace();
  const base::Bytes ours = segment_of(1, 2);
  ASSERT_TRUE(put_wal_segment(ns, ours, 3).has_value());
  // The same bytes again: an earlier attempt of the same commit, so the name is ours.
  EXPECT_TRUE(put_wal_segment(ns, ours, 3).has_value());
  auto other = put_wal_segment(ns, segment_of(5, 5), 3);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display(), "precondition failed: WAL segment 3 already exists; another writer raced ahead");
  // The refused put must not have replaced the stored bytes.
  EXPECT_EQ(testing::read_object(ns, store::wal_segment_path(ns.paths, 3)), ours);

  auto fetched = fetch_wal_segment(ns, 3);
  ASSERT_TRUE(fetched.has_value());
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ(fetched->back().lsn, 2u);
  auto missing = fetch_wal_segment(ns, 4);
  ASSERT_FALSE(missing.has_value());
  // An absent segment is a store error, not a corrupted one.
  EXPECT_TRUE(missing.error().is<core::StorageError::ObjectStore>());
}

TEST(WalStore, ListingReadsSequenceNumbersFromFileNames) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::uint64_t> seqs;  // empty with `error` set: the listing fails
    std::optional<core::StorageError> error;
  };
  const std::string acme_wal = "acme/wal/";
  auto corrupted = [&](const std::string& name) {
    return core::StorageError::corrupted(acme_wal + name,
                                         "WAL filename '" + name + "' is not a 16-hex-digit seq");
  };
  // A name counts if it ends in .wal; the rest of its last path part is read as hex, in either
  // case, with a leading plus or extra zeros allowed. The number must fit 64 bits: 1 followed by
  // sixteen zeros is 2^64 and fails. Results ascend by number, so a.wal (10) precedes +1f.wal
  // (31).
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt},
      {{"000000000000000a.wal", "0000000000000002.wal", "notes.txt", "x"}, {2, 10}, std::nullopt},
      {{"+1f.wal", "a.wal"}, {10, 31}, std::nullopt},
      {{"1F.wal"}, {31}, std::nullopt},
      {{"ffffffffffffffff.wal"}, {~0ull}, std::nullopt},
      {{"00000000000000000000001.wal"}, {1}, std::nullopt},
      {{"nested/0000000000000004.wal"}, {4}, std::nullopt},
      {{"10000000000000000.wal"}, {}, corrupted("10000000000000000.wal")},
      {{".wal"}, {}, corrupted(".wal")},
      {{"+.wal"}, {}, corrupted("+.wal")},
      {{"-1.wal"}, {}, corrupted("-1.wal")},
      {{"zz.wal"}, {}, corrupted("zz.wal")},
  };
  for (const auto& c : cases) {
    NamespaceContext ns = testing::memory_namespace();
    // The objects are empty, so listing must work from names without decoding contents.
    for (const auto& name : c.names)
      ASSERT_TRUE(ns.store->put(ns.paths.object_path({"wal", name}), base::Bytes()).has_value());
    auto listed = list_wal_segments(ns);
    if (c.error) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<std::uint64_t> seqs;
    for (const auto& s : *listed) seqs.push_back(s.seq);
    EXPECT_EQ(seqs, c.seqs);
  }
}

}  // namespace
}  // namespace korvel::storage
