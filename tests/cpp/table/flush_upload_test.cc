/*
 * Checks how flushed tables reach an object store: which request kind a size leads to, how many
 * requests overlap, and what is left after a failure. Each test wraps a memory store in a
 * RecordingStore, runs the upload on a thread pool, then compares the recorded puts, parts and
 * counters with what it expects. Delays and failure rules are set before the upload begins.
 * Because workers finish in no fixed order, recorded parts and paths are sorted before they are
 * compared.
 */
#include "korvel/table/flush_upload.h"

#include <gtest/gtest.h>

#include <thread>

#include "flush_test_support.h"

namespace korvel::table {
namespace {

using testing::RecordingStore;

// The bytes follow a fixed pattern, 7, 38, 69 and so on, wrapping modulo 256, so most misplaced
// data shows up when the object is read back.
base::Bytes filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return base::Bytes::from_vector(std::move(v));
}

FlushedTable table_at(const std::string& name, std::size_t size) {
  FlushedTable t;
  t.object_path = store::ObjectPath::from_text(name);
  t.bytes = filled(size);
  return t;
}

TEST(FlushUpload, SizeDecidesBetweenOnePutAndParts) {
  struct Case {
    std::size_t size;
    std::size_t puts;
    std::vector<std::size_t> parts;
  };
  // 5242880 is 5 * 1024 * 1024. One byte less is still a single put, as is an empty object;
  // exactly that size is already a multipart upload with one part, and one byte more adds a second
  // part of 1 byte.
  const std::vector<Case> cases = {
      {0, 1, {}}, {5242879, 1, {}}, {5242880, 0, {5242880}}, {5242881, 0, {5242880, 1}}};
  base::ThreadPool pool(4);
  for (const Case& c : cases) {
    RecordingStore s;
    const auto path = store::ObjectPath::from_text("ns/obj");
    const base::Bytes bytes = filled(c.size);
    ASSERT_TRUE(upload_sst(s, pool, path, bytes)) << c.size;
    const auto puts = s.puts();
    // Must stop the test on a mismatch, since puts[0] is read next.
    ASSERT_EQ(puts.size(), c.puts) << c.size;
    if (c.puts == 1) { EXPECT_TRUE(puts[0].create_only); }
    auto parts = s.parts();
    std::ranges::sort(parts, {}, &RecordingStore::Part::index);
    std::vector<std::size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size);
    EXPECT_EQ(sizes, c.parts) << c.size;
    EXPECT_EQ(s.completes(), c.parts.empty() ? 0u : 1u);
    EXPECT_EQ(s.inner().get(path)->bytes, bytes) << c.size;
  }
}

TEST(FlushUpload, SmallObjectsAreCreateOnly) {
  RecordingStore s;
  base::ThreadPool pool(2);
  const auto path = store::ObjectPath::from_text("ns/taken");
  // Seeded through inner(), so the path is already taken when the upload tries to create it.
  ASSERT_TRUE(s.inner().put(path, filled(3)));
  auto put = upload_sst(s, pool, path, filled(10));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<core::StorageError::ObjectStore>()) << put.error().display();
}

// All at once, and as a flush that builds on starts them: tables added while others are up.
TEST(FlushUpload, AtMostFourObjectsInFlightAndEveryOneRunsDespiteFailures) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "added as built" : "all at once");
    RecordingStore s;
    // The delay keeps requests open long enough to overlap; without it the peak could stay at 1.
    s.set_delay(std::chrono::milliseconds(20));
    // The first object and the last fail; the first fails first (failures skip the delay).
    s.fail_when([](const std::string& p) { return p == "ns/t0" || p == "ns/t9"; });
    // Eight workers are more than the four in the test's name, so the pool's size alone would not
    // keep the peak that low.
    base::ThreadPool pool(8);
    std::vector<FlushedTable> tables;
    for (int i = 0; i < 10; ++i) tables.push_back(table_at("ns/t" + std::to_string(i), 100));

    core::StorageResult<void> uploaded;
    if (streamed) {
      FlushUploads uploads(s, pool);
      for (int i = 0; i < 10; ++i) {
        uploads.add(tables[static_cast<std::size_t>(i)]);
        EXPECT_EQ(tables[static_cast<std::size_t>(i)].bytes.size(), 0u);  // the upload holds them now
        // Longer than the 20 ms delay, so earlier uploads can finish before the last four tables
        // are added.
        if (i == 5) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      uploaded = uploads.finish();
    } else {
      uploaded = upload_flush_objects(s, pool, tables);
    }
    ASSERT_FALSE(uploaded);
    EXPECT_NE(uploaded.error().display().find("ns/t0"), std::string::npos) << uploaded.error().display();
    // Ten tables less the two injected failures, which are never recorded. The early failure of
    // ns/t0 must not stop the others.
    EXPECT_EQ(s.puts().size(), 8u);
    EXPECT_LE(s.max_in_flight(), kFlushUploadConcurrency);
    EXPECT_GE(s.max_in_flight(), 2u);
  }
}

TEST(FlushUpload, TableThenBloomThenSidecarsAllGoUp) {
  RecordingStore s;
  base::ThreadPool pool(1);
  FlushedTable t = table_at("ns/table", 5);
  t.bloom = ObjectUpload{store::ObjectPath::from_text("ns/table.bloom"), filled(6), nullptr};
  t.sidecars.push_back(ObjectUpload{store::ObjectPath::from_text("ns/table.labelidx"), filled(7), nullptr});
  ASSERT_TRUE(upload_flush_objects(s, pool, std::span(&t, 1)));
  std::vector<std::string> paths;
  for (const auto& p : s.puts()) paths.push_back(p.path);
  // Compares which objects went up, not their order; the expected list is in sorted order too.
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"ns/table", "ns/table.bloom", "ns/table.labelidx"}));
}

TEST(FlushUpload, FailedPartStopsFurtherPartsAndAbortsTheUpload) {
  RecordingStore s;
  s.set_delay(std::chrono::milliseconds(10));
  s.fail_when([](const std::string& p) { return p == "ns/big#2"; });
  base::ThreadPool pool(12);
  const auto path = store::ObjectPath::from_text("ns/big");
  // Twenty parts, the last one 3 bytes short, when each part is kMultipartThreshold long.
  auto uploaded = upload_sst(s, pool, path, filled(20 * kMultipartThreshold - 3));
  ASSERT_FALSE(uploaded);
  EXPECT_TRUE(uploaded.error().is<core::StorageError::ObjectStore>());
  EXPECT_EQ(s.aborts(), 1u);
  EXPECT_EQ(s.completes(), 0u);
  // Nineteen would mean that every part except the failed one was still sent.
  EXPECT_LT(s.parts().size(), 19u);
  EXPECT_LE(s.max_in_flight(), kMultipartConcurrency);
  EXPECT_FALSE(s.inner().head(path));
}

}  // namespace
}  // namespace korvel::table
