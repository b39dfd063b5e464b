/*
 * Drives the fault-injecting wrapper with scripted failures, a page size and a hook, and compares
 * what a caller is told with what was really stored. Calls meant to be counted or failed go
 * through store_; the tests use inner_ directly to inspect or change the objects underneath, which
 * leaves the counts and armed faults alone. Each test gets a fresh pair, so call numbers start
 * from nothing.
 */
#include "korvel/store/fault_store.h"

#include "korvel/store/memory_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

class FaultStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initialiser reads it.
  std::shared_ptr<MemoryObjectStore> inner_ = std::make_shared<MemoryObjectStore>();
  FaultInjectingStore store_{inner_};
};

TEST_F(FaultStoreTest, FailsTheNthCallOfAKindOnly) {
  const StoreError boom = StoreError::generic("test", "boom");
  store_.fail_nth(StoreOp::Put, 2, boom);
  store_.fail_nth(StoreOp::Head, 1, StoreError::generic("test", "head down"));
  EXPECT_TRUE(store_.put(path("a"), bytes("1")));
  auto second = store_.put(path("b"), bytes("2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boom);
  EXPECT_TRUE(inner_->head(path("b")).error().is_not_found());  // never reached the inner store
  EXPECT_TRUE(store_.put(path("c"), bytes("3")));
  EXPECT_FALSE(store_.head(path("a")));
  EXPECT_TRUE(store_.head(path("a")));
  // Failed calls count too: a, b and c make 3 although b was never stored, and the two heads bring
  // the total to 5.
  EXPECT_EQ(store_.count(StoreOp::Put), 3u);
  EXPECT_EQ(store_.count(StoreOp::Head), 2u);
  EXPECT_EQ(store_.total_count(), 5u);
}

TEST_F(FaultStoreTest, CanStoreAPutAndStillReportItFailed) {
  store_.fail_nth_after_put(1, StoreError::generic("test", "connection reset"));
  auto r = store_.put(path("k"), bytes("v"), Create{});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(inner_->get(path("k"))->bytes.view()), "v");
  // A retry of the create-only put now meets its own object.
  EXPECT_TRUE(store_.put(path("k"), bytes("v"), Create{}).error().is_already_exists());
}

TEST_F(FaultStoreTest, PagedListingsSeeWritesMadeWhileReading) {
  for (const char* k : {"wal/1", "wal/2", "wal/3"}) ASSERT_TRUE(inner_->put(path(k), bytes("x")));
  store_.list_in_pages(2);
  store_.reset_counts();
  auto lister = store_.list(path("wal"));
  EXPECT_EQ(store_.count(StoreOp::List), 0u);  // nothing is requested before the first step
  EXPECT_EQ((*lister->next())->location.text(), "wal/1");
  EXPECT_EQ((*lister->next())->location.text(), "wal/2");
  ASSERT_TRUE(inner_->put(path("wal/4"), bytes("x")));
  ASSERT_TRUE(inner_->delete_object(path("wal/3")));
  // The second page is requested only now, after wal/2, so it holds wal/4 and no longer wal/3.
  EXPECT_EQ((*lister->next())->location.text(), "wal/4");
  EXPECT_FALSE(*lister->next());
  EXPECT_EQ(store_.count(StoreOp::List), 2u);

  // The 2 counts from this call on: two page requests were already made, and it is the next
  // listing's second page that fails.
  store_.fail_nth(StoreOp::List, 2, StoreError::generic("test", "page lost"));
  auto failing = store_.list(path("wal"));
  EXPECT_TRUE(failing->next());
  EXPECT_TRUE(failing->next());
  EXPECT_FALSE(failing->next());  // the second page request fails
}

TEST_F(FaultStoreTest, HookRunsBeforeEachCall) {
  // A concurrent writer slipped in between a read and the conditional put that depends on it.
  ASSERT_TRUE(inner_->put(path("p"), bytes("v1")));
  const auto seen = store_.head(path("p"));
  store_.before_call([&](StoreOp op, const ObjectPath& p) {
    if (op == StoreOp::Put) {
      // Writing through inner_ changes the e-tag without setting off the hook again.
      ASSERT_TRUE(inner_->put(p, bytes("other")));
    }
  });
  auto r = store_.put(path("p"), bytes("v2"), Update{seen->e_tag, seen->version});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_precondition());
}

}  // namespace
}  // namespace korvel::store::testing
