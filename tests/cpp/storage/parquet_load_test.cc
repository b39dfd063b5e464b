#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "korvel/storage/parquet_load.h"
#include "parquet_load_fixture.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using testing::ascii_id;
using testing::batch_of;
using testing::id_json;
using testing::int_json;
using testing::row_id;
using testing::write_parquet;

std::string error_text(const ParquetLoadResult& r) {
  return r.has_value() ? "loaded " + std::to_string(r->rows) + " rows" : r.error().display();
}

struct LoadFixture {
  testing::SessionFixture f;
  WriterSession session = f.open();
  testing::TempDir dir;

  std::string write(const std::string& name, const std::vector<testing::ColumnSpec>& columns,
                    std::int64_t row_group_rows = 1 << 20) {
    const std::string path = dir.file(name);
    write_parquet(path, batch_of(columns), row_group_rows);
    return path;
  }
};

TEST(ParquetLoad, BatchSizeFollowsCommitEvery) {
  EXPECT_EQ(parquet_load_batch_size(0), 8192);
  EXPECT_EQ(parquet_load_batch_size(1), 1);
  EXPECT_EQ(parquet_load_batch_size(8191), 8191);
  EXPECT_EQ(parquet_load_batch_size(8192), 8192);
  EXPECT_EQ(parquet_load_batch_size(UINT64_MAX), 8192);
}

TEST(ParquetLoad, CommitsAfterExactlyCommitEveryRows) {
  struct Case {
    int rows;
    std::uint64_t commit_every;
    std::uint64_t commits;
    std::size_t pending;  // rows left in the pending batch
  };
  const std::vector<Case> cases = {
      {5, 0, 0, 5},               // never commits
      {5, 2, 2, 1},               // batches 2, 2, 1
      {5, 5, 1, 0},               // one batch of 5, committed
      {5, 6, 0, 5},               // never reaches 6
      {20000, 10000, 2, 0},       // the second batch is cut at row 10000
      {20000, 8192, 2, 20000 - 16384},
      {30000, 9000, 3, 3000},     // cuts inside the second, third and fourth batches
      // Commits large enough to become memtable runs: later batches stage into the lists the
      // runs before them left.
      {3 * 66000 + 5, 66000, 3, 5},
  };
  for (const auto& c : cases) {
    LoadFixture t;
    const std::string path = t.write("nodes.parquet", {{"node_id", arrow::fixed_size_binary(16), id_json(c.rows)},
                                                       {"n", arrow::int64(), int_json(c.rows)}});
    auto outcome = load_parquet_nodes(t.session, "Person", path, c.commit_every);
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(outcome->rows, static_cast<std::uint64_t>(c.rows)) << c.rows << "/" << c.commit_every;
    EXPECT_EQ(outcome->commits, c.commits) << c.rows << "/" << c.commit_every;
    EXPECT_EQ(t.session.staged().size(), c.pending) << c.rows << "/" << c.commit_every;
    EXPECT_EQ(t.session.memtable().entry_count(), static_cast<std::size_t>(c.rows) - c.pending);
    // Rows take consecutive LSNs in file order.
    EXPECT_EQ(t.session.next_lsn(), static_cast<std::uint64_t>(c.rows) + 1);
  }
}

TEST(ParquetLoad, NodeRowsBecomeUpsertsUnderTheLabelWithSchemaVersionOne) {
  LoadFixture t;
  const std::string path = t.write("nodes.parquet", {{"name", arrow::utf8(), R"(["ann", null])"},
                                                     {"node_id", arrow::fixed_size_binary(16), id_json(2)},
                                                     {"id", arrow::int32(), "[7, 8]"}});
  auto outcome = load_parquet_nodes(t.session, "Person", path, 0);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
  const auto& ops = t.session.staged().mem_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].key, MemKey::node(ascii_id(row_id(0))));
  EXPECT_EQ(ops[1].key, MemKey::node(ascii_id(row_id(1))));
  auto first = core::NodeWriteRecord::from_json(ops[0].op.payload()->view());
  auto second = core::NodeWriteRecord::from_json(ops[1].op.payload()->view());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->properties_, (PropertyMap{{"id", PropertyValue::i64(7)}, {"name", PropertyValue::str("ann")}}));
  EXPECT_EQ(second->properties_, (PropertyMap{{"id", PropertyValue::i64(8)}}));
  EXPECT_EQ(first->schema_version_, 1u);
  EXPECT_EQ(first->labels_, std::vector<std::uint32_t>{t.session.labels().intern("Person")});
  // commit() afterwards makes every row durable and reports the last row's LSN.
  auto committed = t.session.commit_batch();
  ASSERT_TRUE(committed.has_value() && committed->has_value());
  EXPECT_EQ((*committed)->last_lsn, 2u);
}

TEST(ParquetLoad, EdgeRowsBecomeUpsertsOfTheEdgeType) {
  LoadFixture t;
  const std::string path = t.write("edges.parquet", {{"dst", arrow::fixed_size_binary(16), R"(["bbbbbbbbbbbbbbbb"])"},
                                                     {"node_id", arrow::utf8(), R"(["ordinary"])"},
                                                     {"src", arrow::fixed_size_binary(16), R"(["aaaaaaaaaaaaaaaa"])"},
                                                     {"w", arrow::float64(), "[0.5]"}});
  auto outcome = load_parquet_edges(t.session, "KNOWS", path, 0);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
  const auto& ops = t.session.staged().mem_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].key, MemKey::edge("KNOWS", ascii_id("aaaaaaaaaaaaaaaa"), ascii_id("bbbbbbbbbbbbbbbb")));
  auto record = core::EdgeWriteRecord::from_json(ops[0].op.payload()->view());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->properties_,
            (PropertyMap{{"node_id", PropertyValue::str("ordinary")}, {"w", PropertyValue::f64(0.5)}}));
  EXPECT_EQ(record->schema_version_, 1u);
  EXPECT_TRUE(t.session.labels().strings().empty());
}

TEST(ParquetLoad, NullIdInALaterBatchNamesItsRowWithinThatBatch) {
  LoadFixture t;
  // commit_every 3: batches of 3 rows; file row 4 is row 1 of the second batch.
  const std::string path = t.write("nodes.parquet", {{"node_id", arrow::fixed_size_binary(16), id_json(6, {4})}});
  auto outcome = load_parquet_nodes(t.session, "Person", path, 3);
  EXPECT_EQ(error_text(outcome), "invariant violation: row 1: 'node_id' is null; null ids are not allowed");
  // The first batch was committed; the row of the second batch before the null one stays staged.
  EXPECT_EQ(t.session.memtable().entry_count(), 3u);
  EXPECT_EQ(t.session.staged().size(), 1u);

  LoadFixture e;
  const std::string edges = e.write("edges.parquet", {{"src", arrow::fixed_size_binary(16), id_json(3)},
                                                      {"dst", arrow::fixed_size_binary(16), id_json(3, {2})}});
  EXPECT_EQ(error_text(load_parquet_edges(e.session, "KNOWS", edges, 0)),
            "invariant violation: row 2: edge 'src'/'dst' endpoints must be non-null");
  EXPECT_EQ(e.session.staged().size(), 2u);
}

// Several batches are staged together; a failed row stops the load exactly where staging the
// batches one by one would: every row before it staged (or committed), each with its LSN, and the
// row named within its own batch.
TEST(ParquetLoad, AFailedRowInALaterBatchOfARoundStopsTheLoadThere) {
  struct Case {
    bool edges;
    int rows;
    int null_at;  // the file row whose id is null
    std::uint64_t commit_every;
    std::string error;
    std::size_t committed;
  };
  const std::vector<Case> cases = {
      {false, 20000, 17000, 0, "row 616: 'node_id' is null; null ids are not allowed", 0},
      {true, 20000, 17000, 0, "row 616: edge 'src'/'dst' endpoints must be non-null", 0},
      {true, 20000, 8192, 0, "row 0: edge 'src'/'dst' endpoints must be non-null", 0},
      // Commits at rows 10000 and 20000 cut the second and third batches; rows count within the slices.
      {false, 30000, 25000, 10000, "row 424: 'node_id' is null; null ids are not allowed", 20000},
      {true, 30000, 25000, 10000, "row 424: edge 'src'/'dst' endpoints must be non-null", 20000},
      {true, 30000, 12000, 10000, "row 2000: edge 'src'/'dst' endpoints must be non-null", 10000},
  };
  for (const auto& c : cases) {
    LoadFixture t;
    // A second null row further on, in a range of rows prepared beside the first one's, changes nothing.
    const std::vector<int> nulls = {c.null_at, c.null_at + 1500};
    const std::string path =
        c.edges ? t.write("edges.parquet", {{"src", arrow::fixed_size_binary(16), id_json(c.rows)},
                                            {"dst", arrow::fixed_size_binary(16), id_json(c.rows, nulls)},
                                            {"n", arrow::int64(), int_json(c.rows)}})
                : t.write("nodes.parquet", {{"node_id", arrow::fixed_size_binary(16), id_json(c.rows, nulls)},
                                            {"n", arrow::int64(), int_json(c.rows)}});
    auto outcome = c.edges ? load_parquet_edges(t.session, "E", path, c.commit_every)
                           : load_parquet_nodes(t.session, "L", path, c.commit_every);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_text(outcome), "invariant violation: " + c.error);
    EXPECT_EQ(t.session.memtable().entry_count(), c.committed);
    const auto& ops = t.session.staged().mem_ops();
    ASSERT_EQ(ops.size(), static_cast<std::size_t>(c.null_at) - c.committed);
    EXPECT_EQ(t.session.next_lsn(), static_cast<std::uint64_t>(c.null_at) + 1);
    // The staged rows are the file's rows before the failed one, in order, with consecutive LSNs.
    for (std::size_t i = 0; i < ops.size(); i += 997) {
      const std::size_t row = c.committed + i;
      EXPECT_EQ(ops[i].lsn, row + 1);
      const core::NodeId id = ascii_id(row_id(static_cast<int>(row)));
      EXPECT_EQ(ops[i].key, c.edges ? MemKey::edge("E", id, id) : MemKey::node(id));
    }
    EXPECT_EQ(ops.back().lsn, static_cast<std::uint64_t>(c.null_at));
  }
}

TEST(ParquetLoad, ColumnErrorsFailBeforeAnyRowIsStaged) {
  struct Case {
    bool edges;
    std::vector<testing::ColumnSpec> columns;
    std::string error;
  };
  const std::string id = R"(["aaaaaaaaaaaaaaaa"])";
  const std::vector<Case> cases = {
      {false, {{"node_id", arrow::fixed_size_binary(16), id}, {"lsn", arrow::int64(), "[1]"}},
       "parquet column 'lsn' collides with engine-managed column"},
      {false, {{"x", arrow::int64(), "[1]"}}, "parquet schema is missing required 'node_id' column"},
      {true, {{"x", arrow::int64(), "[1]"}}, "parquet schema is missing required 'src' column"},
      {true, {{"src", arrow::fixed_size_binary(16), id}}, "parquet schema is missing required 'dst' column"},
      {true, {{"src", arrow::fixed_size_binary(16), id}, {"dst", arrow::utf8(), R"(["x"])"}},
       "'dst' column must be FixedSizeBinary(16), got Utf8"},
      // A property that cannot be converted fails at its row, after the rows before it.
      {false, {{"node_id", arrow::fixed_size_binary(16), id}, {"u", arrow::uint64(), "[1]"}},
       "column 'u': unsupported Arrow type UInt64"},
      // Two columns of one name would both claim one property or id.
      {false, {{"node_id", arrow::fixed_size_binary(16), id}, {"n", arrow::int64(), "[1]"}, {"n", arrow::utf8(), R"(["x"])"}},
       "parquet column 'n' appears more than once"},
      {true,
       {{"src", arrow::fixed_size_binary(16), id}, {"dst", arrow::fixed_size_binary(16), id},
        {"src", arrow::fixed_size_binary(16), id}},
       "parquet column 'src' appears more than once"},
  };
  for (const auto& c : cases) {
    LoadFixture t;
    const std::string path = t.write("f.parquet", c.columns);
    auto outcome = c.edges ? load_parquet_edges(t.session, "E", path, 1) : load_parquet_nodes(t.session, "L", path, 1);
    EXPECT_EQ(error_text(outcome), "invariant violation: " + c.error);
    EXPECT_TRUE(!outcome && outcome.error().input);
    EXPECT_TRUE(t.session.staged().empty());
    EXPECT_EQ(t.session.memtable().entry_count(), 0u);
  }
}

TEST(ParquetLoad, AFileWithoutRowsLoadsNothingAndChecksNothing) {
  LoadFixture t;
  const std::string path = t.write("empty.parquet", {{"lsn", arrow::int64(), "[]"}});
  auto outcome = load_parquet_nodes(t.session, "L", path, 1);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
  EXPECT_EQ(*outcome, (ParquetLoadOutcome{0, 0}));
}

TEST(ParquetLoad, UnreadableFilesAreRefusedWithTheirStep) {
  LoadFixture t;
  const std::string missing = t.dir.file("missing.parquet");
  EXPECT_EQ(error_text(load_parquet_nodes(t.session, "L", missing, 0)),
            "invariant violation: open parquet file " + missing + ": No such file or directory");
  const std::string text = t.dir.file("text.parquet");
  std::ofstream(text) << "not a parquet file at all";
  EXPECT_TRUE(error_text(load_parquet_nodes(t.session, "L", text, 0)).starts_with("invariant violation: open parquet reader: "));
  // Anything but a regular file is refused at once; a FIFO with no writer is never waited on.
  const std::string fifo = t.dir.file("fifo.parquet");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = t.dir.file("link.parquet");
  std::filesystem::create_symlink(fifo, link);
  for (const std::string& path : {fifo, link, t.dir.file("")}) {
    auto refused = load_parquet_nodes(t.session, "L", path, 0);
    EXPECT_EQ(error_text(refused), "invariant violation: open parquet file " + path + ": not a regular file");
    EXPECT_TRUE(!refused && refused.error().input);
  }
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(error_text(load_parquet_nodes(t.session, "L", with_nul, 0)),
            "invariant violation: open parquet file " + with_nul + ": path contains a NUL byte");
}

// Outside files may be damaged anywhere: every damaged copy either loads or fails with one of the
// load's own messages, and never crashes or trips the sanitizers.
TEST(ParquetLoad, DamagedFilesFailWithTheLoadsMessages) {
  LoadFixture t;
  const int rows = 60;
  std::string names = "[", vectors = "[";
  for (int i = 0; i < rows; ++i) {
    names += (i ? ",\"" : "\"") + std::string(i % 7 + 1, static_cast<char>('a' + i % 26)) + "\"";
    vectors += (i ? "," : "") + std::string("[1, 2]");
  }
  names += "]";
  vectors += "]";
  const std::string path = t.write("good.parquet", {{"node_id", arrow::fixed_size_binary(16), id_json(rows)},
                                                    {"name", arrow::utf8(), names},
                                                    {"n", arrow::int32(), int_json(rows)},
                                                    {"v", arrow::fixed_size_list(arrow::float32(), 2), vectors}},
                                   20);
  std::ifstream in(path, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> prefixes = {"invariant violation: open parquet reader: ",
                                             "invariant violation: build parquet reader: ",
                                             "invariant violation: read parquet batch: ",
                                             "invariant violation: column ", "invariant violation: row ",
                                             "invariant violation: parquet schema", "invariant violation: '"};
  const std::string damaged = t.dir.file("damaged.parquet");
  int failures = 0;
  // Every byte of the footer (the last quarter holds it), a sample of the pages before it.
  for (std::size_t pos = 0; pos < good.size(); pos += pos < good.size() * 3 / 4 ? 5 : 1) {
    for (unsigned char flip : {0x01, 0xff}) {
      std::string bytes = good;
      bytes[pos] = static_cast<char>(static_cast<unsigned char>(bytes[pos]) ^ flip);
      std::filesystem::remove(damaged);  // truncating in place is far slower on some file systems
      std::ofstream(damaged, std::ios::binary) << bytes;
      auto outcome = load_parquet_nodes(t.session, "L", damaged, 0);
      if (outcome.has_value()) continue;
      ++failures;
      const std::string text = outcome.error().display();
      EXPECT_TRUE(std::ranges::any_of(prefixes, [&](const std::string& p) { return text.starts_with(p); }))
          << "byte " << pos << ": " << text;
    }
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace korvel::storage
