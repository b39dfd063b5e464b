/*
 * Checks which edge types and property names may become part of a table file name, and that a
 * writer session applies the edge type rule when it stages a write. A further test takes the
 * memtable out of a session, commits a newer write meanwhile and puts the old one back, as happens
 * around a flush.
 */
#include "korvel/storage/flush_file_names.h"

#include <gtest/gtest.h>

#include "korvel/storage/writer_session.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using testing::id_first;

TEST(FlushFileNames, EdgeTypesThatCannotNameAFileAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  // An edge table's longest name is "<32 hex>-edges-fwd-<type>.bloom": 49 bytes around the type.
  const std::vector<Case> cases = {
      {"KNOWS", true},
      {"", true},
      {"..", true},
      {"a.b-c d", true},
      {std::string(206, 'x'), true},
      {std::string(207, 'x'), false},
      {std::string(68, '#'), true},  // escaped to three bytes each: 204
      {std::string(69, '#'), false},
      {"a/b", false},
  };
  // The bound is 255 bytes for the whole name: 206 + 49 = 255 passes and 207 + 49 = 256 does not.
  // Escaping counts, so 69 '#' signs take 207 bytes and fail. An empty type or ".." is accepted,
  // since other text surrounds it in the name.
  for (const Case& c : cases) {
    auto checked = check_edge_type_file_name(c.name);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name.size() << " " << c.name;
    if (!checked) {
      EXPECT_TRUE(checked.error().is<core::StorageError::Path>());
    }
  }
  EXPECT_EQ(check_edge_type_file_name("a/b").error().display(),
            "invalid object store path: edge type 'a/b' cannot name a table file: it holds '/'");
  // The equality side-car's name "<32 hex>-nodes-.eqidx_<p>.bin" is 50 bytes around the property.
  EXPECT_TRUE(check_index_property_file_name(std::string(205, 'p')));
  // Here 205 + 50 = 255 is the last length that fits.
  EXPECT_FALSE(check_index_property_file_name(std::string(206, 'p')));
  EXPECT_FALSE(check_index_property_file_name("x/y"));
}

TEST(FlushFileNames, StagingRefusesTheEdgeTypeBeforeAnythingIsStaged) {
  auto s = WriterSession::open(testing::memory_namespace());
  ASSERT_TRUE(s);
  auto staged = s->stage_edge_upsert("a/b", id_first(1), id_first(2), core::EdgeWriteRecord{});
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().is<core::StorageError::Path>());
  EXPECT_FALSE(s->stage_edge_tombstone(std::string(300, 'x'), id_first(1), id_first(2)));
  // Both refusals must leave no trace, or the next commit would carry an edge that cannot be
  // flushed. The valid edge after this shows that the session still works.
  EXPECT_TRUE(s->staged().empty());
  EXPECT_TRUE(s->stage_edge_upsert("ok", id_first(1), id_first(2), core::EdgeWriteRecord{}));
}

TEST(FlushHooks, RestoreKeepsLiveEntriesThatAreAtLeastAsNew) {
  auto s = WriterSession::open(testing::memory_namespace());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->stage_edge_tombstone("T", id_first(1), id_first(2)));
  ASSERT_TRUE(s->stage_edge_tombstone("T", id_first(1), id_first(3)));
  ASSERT_TRUE(s->commit_batch());
  // This copy keeps the committed entries for comparison, because the frozen memtable is moved
  // back into the session later.
  const MemMap published = s->published_memtable();

  Memtable frozen = s->take_memtable();
  EXPECT_EQ(s->memtable().entry_count(), 0u);
  EXPECT_EQ(s->published_memtable().size(), 2u);  // the view is left alone
  // A newer write of one key arrives while the memtable is out.
  ASSERT_TRUE(s->stage_edge_upsert("T", id_first(1), id_first(2), core::EdgeWriteRecord{}));
  ASSERT_TRUE(s->commit_batch());
  // The memtable was emptied by the take, so its first entry is the new write.
  const std::uint64_t newer = s->memtable().map().begin().value().lsn;

  s->restore_memtable(std::move(frozen));
  ASSERT_EQ(s->memtable().entry_count(), 2u);
  // For the key in both memtables the live entry wins, as its LSN is higher. The other key exists
  // only in the frozen one and returns unchanged.
  EXPECT_EQ(s->memtable().map().find(MemKey::edge("T", id_first(1), id_first(2)))->lsn, newer);
  EXPECT_EQ(*s->memtable().map().find(MemKey::edge("T", id_first(1), id_first(3))),
            *published.find(MemKey::edge("T", id_first(1), id_first(3))));
}

}  // namespace
}  // namespace korvel::storage
