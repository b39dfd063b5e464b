#include "korvel/table/flush_edges.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "korvel/base/hex.h"
#include "korvel/core/write_records.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using testing::node;

storage::WalOp upsert(const core::PropertyMap& props) {
  return storage::WalOp::upsert(*core::EdgeWriteRecord{props, 3}.to_json());
}

TEST(FlushEdgeRecords, DeclaredPropertiesFillSlotsAndTheRestOverflows) {
  core::Schema schema;
  schema.edge_types_["KNOWS"] = core::EdgeTypeDef{
      "KNOWS", "Person", "Person",
      {{"since", core::DataType::of(core::DataTypeKind::Int64)}, {"note", core::DataType::of(core::DataTypeKind::Utf8)},
       {"w", core::DataType::of(core::DataTypeKind::Float64)}}};
  const storage::WalOp full = upsert({{"since", core::PropertyValue::i64(2020)},
                                      {"note", core::PropertyValue::null()},
                                      {"Since", core::PropertyValue::str("case differs")},
                                      {"extra", core::PropertyValue::boolean(true)}});
  const storage::WalOp bare = upsert({});
  const storage::WalOp gone = storage::WalOp::tombstone();
  const std::vector<MemtableEdgeEntry> entries = {
      {node(1), node(2), 5, &full}, {node(1), node(3), 6, &bare}, {node(2), node(1), 7, &gone}};

  auto built = build_edge_records(schema, "KNOWS", entries);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_TRUE(built->declaration);
  const auto& r = built->records;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].declared, (std::vector<std::optional<std::string>>{"2020", "null", std::nullopt}));
  EXPECT_EQ(r[0].overflow_json, R"({"Since":"case differs","extra":true})");
  EXPECT_EQ(r[0].lsn, 5u);
  EXPECT_EQ(r[1].declared, (std::vector<std::optional<std::string>>(3)));
  EXPECT_FALSE(r[1].overflow_json);
  EXPECT_TRUE(r[2].tombstone);
  EXPECT_EQ(r[2].declared, (std::vector<std::optional<std::string>>(3)));
  EXPECT_FALSE(r[2].overflow_json);

  // Undeclared: no slots, everything overflows.
  auto undeclared = build_edge_records(schema, "LIKES", std::span(entries).first(1));
  ASSERT_TRUE(undeclared);
  EXPECT_FALSE(undeclared->declaration);
  EXPECT_TRUE(undeclared->records[0].declared.empty());
  EXPECT_EQ(undeclared->records[0].overflow_json,
            R"({"Since":"case differs","extra":true,"note":null,"since":2020})");
}

TEST(FlushEdgeRecords, InverseRecordsAreSortedByTheSwappedEnds) {
  const storage::WalOp op = storage::WalOp::tombstone();
  const core::NodeId a = node(1), b = node(2), c = node(3);
  auto built = build_edge_records({}, "T", std::vector<MemtableEdgeEntry>{{a, b, 1, &op}, {a, c, 2, &op}, {b, a, 3, &op}});
  ASSERT_TRUE(built);
  invert_edge_records(built->records);
  std::vector<std::pair<core::NodeId, core::NodeId>> order;
  for (const auto& r : built->records) order.emplace_back(r.key_id, r.partner);
  EXPECT_EQ(order, (std::vector<std::pair<core::NodeId, core::NodeId>>{{a, b}, {b, a}, {c, a}}));
  EXPECT_EQ(built->records[1].lsn, 1u);
}

// Large sets are split by key bits before sorting: keys spread over all bytes, keys that differ
// only in their last bytes, and one hub key, each against a plain sort.
TEST(FlushEdgeRecords, LargeInverseSetsSortLikeAPlainSort) {
  const storage::WalOp op = storage::WalOp::tombstone();
  auto id = [](std::uint64_t high, std::uint64_t low) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    return core::NodeId::from_bytes(b);
  };
  std::uint64_t state = 9;
  auto next = [&state] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 11; };
  const std::vector<std::function<core::NodeId(std::uint64_t)>> key_shapes = {
      [&](std::uint64_t) { return id(next() << 11 | next(), next()); },
      [&](std::uint64_t) { return id(0, next() % 3000); },
      [&](std::uint64_t) { return id(7, 7); },
  };
  for (std::size_t shape = 0; shape < key_shapes.size(); ++shape) {
    std::vector<EdgeSstRecord> records;
    for (std::uint64_t i = 0; i < 70000; ++i)  // distinct (key, partner) pairs: the partner is unique
      records.push_back(EdgeSstRecord{{}, std::nullopt, id(1, i), key_shapes[shape](i), i, false});
    std::vector<EdgeSstRecord> expected = records;
    for (auto& r : expected) std::swap(r.key_id, r.partner);
    std::ranges::sort(expected, [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
      return std::tie(a.key_id, a.partner) < std::tie(b.key_id, b.partner);
    });
    invert_edge_records(records);
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      ASSERT_TRUE(records[i].key_id == expected[i].key_id && records[i].partner == expected[i].partner &&
                  records[i].lsn == expected[i].lsn)
          << "shape " << shape << " at " << i;
  }
}

TEST(FlushEdgeRecords, PayloadThatDoesNotDecodeFailsWithTheDecoderError) {
  const storage::WalOp bad = storage::WalOp::upsert(base::Bytes::copy_of(std::string_view("{not json")));
  auto built = build_edge_records({}, "T", std::vector<MemtableEdgeEntry>{{node(1), node(2), 1, &bad}});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is<core::StorageError::Json>()) << built.error().display();
}

TEST(FlushEdgeRecords, NamingGivesEachDirectionItsOwnIdAndDescriptor) {
  const store::NamespacePaths paths("tenants", "acme");
  const storage::WalOp op = storage::WalOp::tombstone();
  auto built = build_edge_records({}, "a.b-c", std::vector<MemtableEdgeEntry>{{node(1), node(2), 9, &op}});
  ASSERT_TRUE(built);
  auto fwd = name_edge_sst_objects(paths, "a.b-c", EdgeDirection::Forward,
                                   *write_edge_sst("a.b-c", std::nullopt, built->records, EdgeDirection::Forward));
  auto inv = name_edge_sst_objects(paths, "a.b-c", EdgeDirection::Inverse,
                                   *write_edge_sst("a.b-c", std::nullopt, built->records, EdgeDirection::Inverse));
  ASSERT_TRUE(fwd && inv);
  EXPECT_NE(fwd->descriptor.id_, inv->descriptor.id_);
  const std::string id = base::to_hex(fwd->descriptor.id_.bytes);
  EXPECT_EQ(fwd->descriptor.path_, "sst/level0/" + id + "-edges-fwd-a.b-c.csr");
  EXPECT_EQ(fwd->object_path.text(), "tenants/acme/sst/level0/" + id + "-edges-fwd-a.b-c.csr");
  EXPECT_NE(inv->descriptor.path_.find("-edges-inv-a.b-c.csr"), std::string::npos);
  EXPECT_EQ(fwd->descriptor.kind_, core::SstKind::EdgesFwd);
  EXPECT_EQ(inv->descriptor.kind_, core::SstKind::EdgesInv);
  EXPECT_EQ(fwd->descriptor.scope_, "a.b-c");
  EXPECT_EQ(fwd->descriptor.row_count_, 1u);
  EXPECT_EQ(fwd->descriptor.size_bytes_, fwd->bytes.size());
  EXPECT_EQ(std::get<core::EdgeTableStats>(fwd->descriptor.kind_specific_).tombstone_count_, 1u);
  EXPECT_FALSE(fwd->bloom);  // a small table has no filter
}

}  // namespace
}  // namespace korvel::table
