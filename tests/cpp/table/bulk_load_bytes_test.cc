// The bytes a bulk load and its flush leave in the store, pinned: WAL segments, node and edge
// tables, their bloom and index side-cars, and every descriptor field but the fresh id, paths
// and creation time. A faster load or flush must write exactly these bytes for this input.
#include <arrow/api.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../storage/parquet_load_fixture.h"
#include "korvel/base/hash.h"
#include "korvel/core/json_writer.h"
#include "korvel/store/memory_store.h"
#include "korvel/storage/parquet_load.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/flush.h"

namespace korvel::table {
namespace {

// A fixed pseudo-random sequence, the same on every platform.
struct Lcg {
  std::uint64_t state;
  std::uint64_t next() {
    // Unsigned overflow is the modulus here: the state wraps at 2^64, which the language defines.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so 17 are dropped and 47
    // remain. Each call moves the state, so adding or reordering draws changes all later data and
    // the pinned hashes.
    return state >> 17;
  }
};

std::array<std::uint8_t, 16> node_bytes(std::uint64_t k) {
  std::array<std::uint8_t, 16> b{};
  // The odd multiplier scatters neighbouring k across the id order, because these bytes come first
  // and big-endian. The second half is k itself, which keeps ids distinct: k = 1 gives 9E 37 79 B9
  // 7F 4A 7C 15, then seven zero bytes and 01.
  const std::uint64_t mixed = k * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(mixed >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
  return b;
}

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& b) {
  std::shared_ptr<arrow::Array> out;
  // A failed Finish is recorded but does not stop the test.
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

constexpr std::uint64_t kNodes = 12000;

// Node rows in scrambled order, some ids twice (the later row wins), nulls in every property.
std::shared_ptr<arrow::RecordBatch> node_file() {
  Lcg rng{1};
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::StringBuilder names;
  arrow::Int32Builder ages;
  arrow::DoubleBuilder scores;
  const std::uint64_t rows = kNodes + kNodes / 10;
  for (std::uint64_t i = 0; i < rows; ++i) {
    // 7919 shares no factor with 12000, so the first 12000 rows visit every node once, in the
    // order 0, 7919, 3838 and so on. The last 1200 rows draw ids at random and so repeat earlier
    // ones.
    const std::uint64_t k = i < kNodes ? (i * 7919) % kNodes : rng.next() % kNodes;
    EXPECT_TRUE(ids.Append(node_bytes(k).data()).ok());
    // One draw decides the nulls and values of all three properties: r = 77 gives a null age and a
    // null score, but a name ending in -77.
    const std::uint64_t r = rng.next();
    EXPECT_TRUE((r % 13 == 0 ? names.AppendNull() : names.Append(fmt::format("person-{}-{}", k, r % 1000))).ok());
    EXPECT_TRUE((r % 11 == 0 ? ages.AppendNull() : ages.Append(static_cast<std::int32_t>(r % 90))).ok());
    EXPECT_TRUE((r % 7 == 0 ? scores.AppendNull() : scores.Append(static_cast<double>(r % 100000) / 977.0)).ok());
  }
  auto schema = arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("name", arrow::utf8()),
                               arrow::field("age", arrow::int32()), arrow::field("score", arrow::float64())});
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows),
                                  {finish(ids), finish(names), finish(ages), finish(scores)});
}

// Edges between random nodes, repeated pairs among them, with a few hubs of many partners.
std::shared_ptr<arrow::RecordBatch> edge_file(std::uint64_t rows, std::uint64_t seed) {
  Lcg rng{seed};
  arrow::FixedSizeBinaryBuilder src(arrow::fixed_size_binary(16)), dst(arrow::fixed_size_binary(16));
  arrow::Int64Builder since;
  arrow::DoubleBuilder weight;
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Every 50th row takes its source from nodes 0 to 2, so 60000 rows give those three about 400
    // edges each, against about five for the others. Both branches draw exactly once, which keeps
    // the sequence in step.
    const std::uint64_t a = i % 50 == 0 ? rng.next() % 3 : rng.next() % kNodes;
    const std::uint64_t b = rng.next() % kNodes;
    EXPECT_TRUE(src.Append(node_bytes(a).data()).ok());
    EXPECT_TRUE(dst.Append(node_bytes(b).data()).ok());
    const std::uint64_t r = rng.next();
    EXPECT_TRUE(since.Append(static_cast<std::int64_t>(r % 20000)).ok());
    EXPECT_TRUE((r % 5 == 0 ? weight.AppendNull() : weight.Append(static_cast<double>(r % 1000) / 8.0)).ok());
  }
  auto schema = arrow::schema({arrow::field("src", arrow::fixed_size_binary(16)), arrow::field("dst", arrow::fixed_size_binary(16)),
                               arrow::field("since", arrow::int64()), arrow::field("weight", arrow::float64())});
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows),
                                  {finish(src), finish(dst), finish(since), finish(weight)});
}

std::string hash_of(const base::Bytes& bytes) { return fmt::format("{:016x}", base::xxh3_64(bytes.view())); }

std::string object_hash(store::ObjectStore& store, const store::NamespacePaths& paths, const std::string& relative) {
  auto got = store.get(store::ObjectPath::parse(paths.object_path().text() + "/" + relative).value());
  EXPECT_TRUE(got.has_value()) << relative;
  // A failed read puts a word where the hash belongs, so the final comparison shows which object
  // was absent.
  return got ? hash_of(got->bytes) : "missing";
}

// A descriptor without what differs from one flush to the next: its id, its paths, its time.
std::string stable_descriptor(core::SstDescriptor d) {
  d.id_ = {};
  d.path_.clear();
  d.created_at_ = {};
  if (d.bloom_) d.bloom_->path_.clear();
  for (auto& u : d.unique_property_indices_) u.path_.clear();
  for (auto& e : d.equality_property_indices_) e.path_.clear();
  if (d.label_index_) d.label_index_->path_.clear();
  std::string text;
  core::JsonWriter w(text);
  d.to_json(w);
  return fmt::format("{:016x}", base::xxh3_64(text));
}

TEST(BulkLoadBytes, LoadCommitAndFlushWriteTheSameBytesAsEver) {
  storage::testing::TempDir dir;
  const std::string nodes = dir.file("nodes.parquet");
  const std::string edges = dir.file("edges.parquet");
  const std::string more_edges = dir.file("more_edges.parquet");
  storage::testing::write_parquet(nodes, node_file(), 5000);
  storage::testing::write_parquet(edges, edge_file(60000, 2), 25000);
  storage::testing::write_parquet(more_edges, edge_file(3000, 3), 1000);

  auto store = std::make_shared<store::MemoryObjectStore>();
  const storage::NamespaceContext ns{store::NamespacePaths("", "acme"), store};
  // The pool has four threads, so the pinned hashes also demand that thread timing leaves no trace
  // in the output.
  auto opened = storage::WriterSession::open(ns, std::make_shared<base::ThreadPool>(4));
  ASSERT_TRUE(opened) << opened.error().display();
  storage::WriterSession& s = *opened;

  auto loaded = storage::load_parquet_nodes(s, "Person", nodes, 4000);
  ASSERT_TRUE(loaded) << loaded.error().display();
  loaded = storage::load_parquet_edges(s, "KNOWS", edges, 20000);
  ASSERT_TRUE(loaded) << loaded.error().display();
  loaded = storage::load_parquet_edges(s, "LIKES", more_edges, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The commit has to come before the listing below, which pins the log as it stands before the
  // flush.
  ASSERT_TRUE(s.commit_batch());

  std::vector<std::string> seen;
  auto listed = store::list_all(*store, ns.paths.object_path());
  ASSERT_TRUE(listed);
  std::vector<std::string> wal;
  // The trailing slash is part of the root, so cutting it off leaves the relative names that
  // object_hash joins back on.
  const std::string root = ns.paths.object_path().text() + "/";
  for (const auto& meta : *listed)
    if (meta.location.text().starts_with(root + "wal/")) wal.push_back(meta.location.text().substr(root.size()));
  // The numbers in the names are zero-padded, so text order is also numeric order.
  std::ranges::sort(wal);
  for (const auto& name : wal) seen.push_back(name + " " + object_hash(*store, ns.paths, name));

  // An indexed, unique property (side-cars) and a declared edge property (typed slots).
  core::Schema schema = s.current().manifest.schema_;
  schema.labels_["Person"] = core::LabelDef{
      "Person", {{"name", core::DataType::of(core::DataTypeKind::Utf8), true, true, true}}};
  // This replaces the whole KNOWS definition, so weight is not declared in it and only since is.
  schema.edge_types_["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", core::DataType::of(core::DataTypeKind::Int64)}}};
  auto flushed = flush_memtable(s, schema);
  ASSERT_TRUE(flushed) << flushed.error().display();
  for (const auto& d : flushed->manifest.ssts_) {
    // The node table's scope is empty, which is why its expected line starts with a space.
    std::string line = fmt::format("{} {} {}", d.scope_, stable_descriptor(d), object_hash(*store, ns.paths, d.path_));
    // Side-cars are added only when present, so one that appears or vanishes changes the line just
    // as different bytes would.
    if (d.bloom_) line += " bloom " + object_hash(*store, ns.paths, d.bloom_->path_);
    for (const auto& u : d.unique_property_indices_) line += " unique " + object_hash(*store, ns.paths, u.path_);
    for (const auto& e : d.equality_property_indices_) line += " equality " + object_hash(*store, ns.paths, e.path_);
    if (d.label_index_) line += " labels " + object_hash(*store, ns.paths, d.label_index_->path_);
    // The edge index is found through a name derived from the table's path, not through a
    // descriptor field. A failed get leaves it out of the line, so a lost index shows as a shorter
    // line and not as "missing".
    if (auto index = table::edge_index_file_name(d.path_);
        index && store->get(store::ObjectPath::parse(ns.paths.object_path().text() + "/" + *index).value()))
      line += " index " + object_hash(*store, ns.paths, *index);
    seen.push_back(line);
  }

  // WAL segments by name, then the flushed tables in manifest order: the node table, then a
  // forward and an inverse table per edge type.
  const std::vector<std::string> expected = {
      "wal/0000000000000001.wal ede40b5b0dbe789a",
      "wal/0000000000000002.wal cd945ec488327c46",
      "wal/0000000000000003.wal a23cd80e9b97a71f",
      "wal/0000000000000004.wal ff70816b1b6e4f58",
      "wal/0000000000000005.wal b607686954a3b847",
      "wal/0000000000000006.wal 65a2b1996935ef3f",
      "wal/0000000000000007.wal 384166b6798ff11a",
      " 031d953bc059c24a 1f5798ac2052497d bloom 2d1fe2fb3dd0915b equality 66ca9f605dae703d labels 7ae706c2fe8ef8b1",
      "KNOWS 6cfa274eed8fd179 f074324517d52e0f bloom af9264b273e79e69 index 300acbd0cf7ed662",
      "KNOWS 805c7eee1d71b21c b3d5fdfa96409b84 bloom a7f9f4312240b45d index 942fd17f9cde8b0b",
      "LIKES 7e6ddab8a754e30c b1d3939c3c84818a",
      "LIKES b361233c757f6efc 15f611a2c6cced5a"
  };
  // Comparing the whole lists also pins the number and order of segments and tables.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace korvel::table
