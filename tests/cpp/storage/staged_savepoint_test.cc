// The session's staged overlay: kept current by every staged write, emptied by a commit, and
// returned to a savepoint by a rollback that leaves the writes staged before it pending.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace korvel::storage::testing {
namespace {

std::vector<core::NodeId> overlay_nodes(const MemMap& overlay) {
  std::vector<core::NodeId> ids;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) ids.push_back(it.key().as_node()->id);
  return ids;
}

TEST(StagedSavepoint, RollbackKeepsEarlierWritesAndTheirOverlay) {
  SessionFixture f;
  WriterSession s = f.open();
  stage_nodes(s, 2, 1);
  const WriterSession::StagedSavepoint mark = s.staged_savepoint();
  stage_nodes(s, 3, 10);
  stage_nodes(s, 1, 1);  // a later write of a node staged before the savepoint
  EXPECT_EQ(s.staged_overlay().size(), 5u);
  ASSERT_TRUE(s.snapshot_with_staged().staged.has_value());
  EXPECT_EQ(s.snapshot_with_staged().staged->size(), 5u);

  s.rollback_to(mark);
  EXPECT_EQ(s.staged().size(), 2u);
  EXPECT_EQ(overlay_nodes(s.staged_overlay()), (std::vector<core::NodeId>{id_first(1), id_first(2)}));
  // The entry of node 1 is the one staged before the savepoint again.
  EXPECT_EQ(s.staged_overlay().find(MemKey::node(id_first(1)))->lsn, s.staged().mem_ops().front().lsn);
  EXPECT_EQ(s.snapshot_with_staged().staged->size(), 2u);

  s.truncate_staged(1);
  EXPECT_EQ(overlay_nodes(s.staged_overlay()), (std::vector<core::NodeId>{id_first(1)}));

  ASSERT_TRUE(s.commit_batch().has_value());
  EXPECT_TRUE(s.staged_overlay().empty());
  EXPECT_FALSE(s.snapshot_with_staged().staged.has_value());
  EXPECT_EQ(s.published_memtable().size(), 1u);
}

}  // namespace
}  // namespace korvel::storage::testing
