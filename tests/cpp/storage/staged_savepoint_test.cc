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

// The overlay is built when read; whether it is read after every write, now and then or only at
// the end, it holds what inserting every staged write in order gives, incoming index included.
TEST(StagedSavepoint, OverlayReadLateEqualsOverlayKeptCurrent) {
  SessionFixture f;
  WriterSession s = f.open();
  MemMap eager;
  auto stage_edge = [&](int src, int dst, int since) {
    auto lsn = s.stage_edge_upsert("T", id_first(static_cast<std::uint8_t>(src)), id_first(static_cast<std::uint8_t>(dst)),
                                   core::EdgeWriteRecord{{{"since", core::PropertyValue::i64(since)}}, 1});
    ASSERT_TRUE(lsn.has_value());
    const StagedMemOp& op = s.staged().mem_ops().back();
    eager.insert(op.key, MemEntry{op.op, op.lsn});
  };
  auto same = [](const MemMap& a, const MemMap& b) {
    std::vector<std::pair<MemKey, MemEntry>> x, y;
    for (auto it = a.begin(); it != a.end(); ++it) x.emplace_back(it.key(), it.value());
    for (auto it = b.begin(); it != b.end(); ++it) y.emplace_back(it.key(), it.value());
    std::vector<IncomingKey> xi, yi;
    for (auto it = a.incoming().begin(); it != a.incoming().end(); ++it) xi.push_back(it.key());
    for (auto it = b.incoming().begin(); it != b.incoming().end(); ++it) yi.push_back(it.key());
    return x == y && xi == yi;
  };
  // Pairs repeat (a later write of the same edge wins), runs both shorter and longer than the
  // length that is put in key order.
  for (int i = 0; i < 30; ++i) stage_edge((i * 7) % 11 + 1, (i * 5) % 13 + 1, i);
  EXPECT_TRUE(same(s.staged_overlay(), eager));
  for (int i = 0; i < 5; ++i) stage_edge(i % 3 + 1, 2, 100 + i);
  EXPECT_TRUE(same(s.staged_overlay(), eager));
  for (int i = 0; i < 200; ++i) stage_edge((i * 13) % 17 + 1, (i * 3) % 19 + 1, 200 + i);
  EXPECT_TRUE(same(s.staged_overlay(), eager));

  ASSERT_TRUE(s.commit_batch().has_value());
  eager = MemMap{};
  for (int i = 0; i < 70; ++i) stage_edge(i % 5 + 1, i % 7 + 1, i);
  EXPECT_TRUE(same(s.staged_overlay(), eager));
}

}  // namespace
}  // namespace korvel::storage::testing
