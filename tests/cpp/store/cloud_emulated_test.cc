// Behaviour of the cloud stores beyond the shared suite, against their emulators: uploads large
// enough to use each service's own multipart mechanism.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_test_support.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

constexpr std::size_t kPart = 5 * 1024 * 1024;

class CloudEmulated : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = open_emulated_store(GetParam(), fresh_bucket_name());
    if (!store_) report_missing_emulator(GetParam());
  }
  std::shared_ptr<ObjectStore> store_;
};

base::Bytes filled(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 31);
  return base::Bytes::copy_of(s);
}

TEST_P(CloudEmulated, LargeMultipartUploadJoinsFullPartsAndASmallLastOne) {
  const ObjectPath p = path("sst/level0/large.parquet");
  auto upload = store_->put_multipart(p);
  ASSERT_TRUE(upload);
  const base::Bytes a = filled(kPart, 'a'), b = filled(kPart, 'K'), tail = filled(1, 'z');
  std::thread t1([&] { ASSERT_TRUE((*upload)->put_part(1, b)); });
  std::thread t2([&] { ASSERT_TRUE((*upload)->put_part(2, tail)); });
  ASSERT_TRUE((*upload)->put_part(0, a));
  t1.join();
  t2.join();
  EXPECT_TRUE(store_->head(p).error().is_not_found());
  auto done = (*upload)->complete();
  ASSERT_TRUE(done) << done.error().display();

  auto meta = store_->head(p);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->size, 2 * kPart + 1);
  auto across = store_->get_range(p, {kPart - 2, kPart + 2});
  ASSERT_TRUE(across);
  EXPECT_EQ(across->view(), std::string(a.view().substr(kPart - 2)) + std::string(b.view().substr(0, 2)));
  auto last = store_->get_range(p, {2 * kPart, 2 * kPart + 5});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->view(), "z");
}

TEST_P(CloudEmulated, AbortedLargeUploadLeavesNothing) {
  const ObjectPath p = path("gone.bin");
  auto upload = store_->put_multipart(p);
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->put_part(0, filled(kPart, 'q')));
  ASSERT_TRUE((*upload)->abort());
  EXPECT_TRUE(store_->head(p).error().is_not_found());
  EXPECT_FALSE((*upload)->put_part(1, filled(1, 'q')));
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudEmulated, ::testing::Values("s3", "gcs", "azure"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvel::store::testing
