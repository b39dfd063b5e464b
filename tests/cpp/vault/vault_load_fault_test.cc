// Loads whose commits fail: what stays committed, what is rolled back, and what the error says.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../storage/writer_test_support.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/store_handle.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/vault/vault_load.h"

namespace korvel::vault {
namespace {

namespace fs = std::filesystem;
using storage::testing::KeyedFaultStore;
using storage::testing::Op;

class FailingCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KORVEL_TEST_TMP");
    fs::path parent = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string templ = (parent / "vaultfault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    for (const char* name : {"a.md", "b.md"}) std::ofstream(dir_ / name) << "[[a]] [[b]]";
    auto s = storage::WriterSession::open(ns_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
    // One write of the client's own, staged before the load.
    auto staged = session_->stage_node_upsert(note_node_id("before"), "Other", core::NodeWriteRecord{});
    ASSERT_TRUE(staged.has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every put of the load's `nth` commit (0 = the first) fails, the retry included.
  void fail_commit(std::uint64_t nth) {
    store_->fail(Op::Put, store::wal_segment_path(ns_.paths, session_->next_wal_seq() + nth),
                 storage::testing::generic_failure(), -1);
  }
  Result<VaultLoadStats> load(std::uint64_t commit_every) {
    VaultLoadOptions options;
    options.commit_every_ = commit_every;
    return load_vault(dir_.string(), options, *session_, [this] {
      return std::make_unique<read::Snapshot>(read::StoreHandle::open(store_), ns_.paths.object_path().text(),
                                              session_->snapshot());
    });
  }
  std::size_t committed_notes() {
    read::Snapshot snap(read::StoreHandle::open(store_), ns_.paths.object_path().text(), session_->snapshot());
    auto nodes = snap.scan_label("Note");
    EXPECT_TRUE(nodes.has_value());
    return nodes ? nodes->size() : 0;
  }

  fs::path dir_;
  std::shared_ptr<KeyedFaultStore> store_ = std::make_shared<KeyedFaultStore>();
  storage::NamespaceContext ns_{store::NamespacePaths("", "vault"), store_};
  std::optional<storage::WriterSession> session_;
};

TEST_F(FailingCommits, AFailedFinalCommitRollsBackTheLoadButNotTheClientsEarlierWrite) {
  fail_commit(0);
  auto r = load(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultError::Kind::Commit);
  EXPECT_TRUE(r.error().display().ends_with(
      " (0 batches committed before the failure stay committed; the rest of the load was rolled back)"))
      << r.error().display();
  EXPECT_EQ(session_->staged().size(), 1u);
  EXPECT_EQ(committed_notes(), 0u);
}

TEST_F(FailingCommits, AFailedIntermediateCommitKeepsTheEarlierBatches) {
  // The load stages a, b, a->a, a->b, b->a, b->b and commits after every two of its own writes;
  // the first commit takes the client's earlier write along.
  fail_commit(1);
  auto r = load(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultError::Kind::Build);
  EXPECT_NE(r.error().display().find("(1 batches committed before the failure"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(session_->staged().size(), 0u);
  EXPECT_EQ(committed_notes(), 2u);  // the first batch; its links were rolled back
}

}  // namespace
}  // namespace korvel::vault
