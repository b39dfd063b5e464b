/*
 * Checks what a writer session holds between staging and commit. A staged write takes the next LSN
 * and adds a WAL record and a memtable operation at the same index, while the memtable and the
 * store stay unchanged; commit_batch then carries the label dictionary into the current manifest.
 * The property lookup is tested on its own, without a session.
 */
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace korvel::storage {
namespace {

using testing::id_first;

TEST(WriterStaging, WritesTakeConsecutiveLsnsAndTouchNothingElse) {
  testing::SessionFixture f;
  WriterSession s = f.open();
  // Counted after open, so that any puts made while opening are left out of the comparison at the
  // end.
  const std::size_t puts = f.store->puts();
  EXPECT_EQ(*s.stage_node_upsert(id_first(1), "Person", {}), 1u);
  EXPECT_EQ(*s.stage_edge_upsert("KNOWS", id_first(1), id_first(2), {}), 2u);
  EXPECT_EQ(*s.stage_edge_tombstone("KNOWS", id_first(2), id_first(1)), 3u);
  const auto& records = s.staged().wal_records();
  const auto& ops = s.staged().mem_ops();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(ops.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].lsn, i + 1);
    EXPECT_EQ(ops[i].lsn, i + 1);
    // Both lists must describe the same write at each index, so the key decoded from the payload
    // has to match.
    EXPECT_EQ(decode_wal_entry(records[i].payload)->key, ops[i].key);
  }
  EXPECT_TRUE(ops[2].op.is_tombstone());
  EXPECT_TRUE(decode_wal_entry(records[2].payload)->op.is_tombstone());
  EXPECT_EQ(s.memtable().entry_count(), 0u);
  EXPECT_EQ(f.store->puts(), puts);
}

TEST(WriterStaging, NodeLabelReplacesTheRecordsLabelsAndReachesTheNextManifest) {
  testing::SessionFixture f;
  WriterSession s = f.open();
  // Takes id 0, so "Person" gets id 1 and the staged labels become {1}; 5 and 7 must vanish.
  s.labels().intern("City");
  core::NodeWriteRecord record;
  record.labels_ = {5, 7};
  record.schema_version_ = 3;
  ASSERT_TRUE(s.stage_node_upsert(id_first(1), "Person", record).has_value());
  auto staged = core::NodeWriteRecord::from_json(s.staged().mem_ops()[0].op.payload()->view());
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->labels_, std::vector<std::uint32_t>{1});
  EXPECT_EQ(staged->schema_version_, 3u);
  EXPECT_EQ(s.labels().strings(), (std::vector<std::string>{"City", "Person"}));
  ASSERT_TRUE(s.commit_batch().has_value());
  EXPECT_EQ(s.current().manifest.label_dict_.strings(), (std::vector<std::string>{"City", "Person"}));
}

TEST(WriterStaging, FindPropertyDef) {
  core::LabelDef def;
  def.properties_.push_back(core::PropertyDefRepr{"a", {}, true, false, false});
  def.properties_.push_back(core::PropertyDefRepr{"b", {}, true, true, false});
  const std::vector<std::string> b{"b"};
  auto found = find_property_def(&def, b);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name_, "b");
  EXPECT_TRUE(found->unique_);
  // A null definition counts as having no properties.
  EXPECT_FALSE(find_property_def(nullptr, b).has_value());
  EXPECT_FALSE(find_property_def(&def, std::vector<std::string>{"c"}).has_value());
}

}  // namespace
}  // namespace korvel::storage
