#include "korvel/table/flush_edges.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>
#include <set>
#include <tuple>

#include "korvel/base/hex.h"
#include "korvel/core/write_records.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using testing::node;
using Values = std::vector<std::optional<std::string>>;

// Ids that order like k.
core::NodeId numbered(std::uint64_t k) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
  return core::NodeId::from_bytes(b);
}

Values values_of(const EdgeWriteColumns& c, std::size_t stream) {
  Values out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const auto v = c.values[stream].at(i);
    out.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
  }
  return out;
}

// Edges held as a memtable holds them, for the flush's entries to point at.
class HeldEdges {
 public:
  MemtableEdgeEntry operator()(const core::NodeId& src, const core::NodeId& dst, std::uint64_t lsn,
                               const storage::WalOp& op) {
    keys_.push_back(storage::MemKey::Edge{"T", src, dst});
    entries_.push_back(storage::MemEntry{op, lsn});
    return MemtableEdgeEntry{&keys_.back(), &entries_.back()};
  }

 private:
  std::deque<storage::MemKey::Edge> keys_;  // a deque keeps each element where it was put
  std::deque<storage::MemEntry> entries_;
};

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
  HeldEdges held;
  const std::vector<MemtableEdgeEntry> entries = {held(node(1), node(2), 5, full), held(node(1), node(3), 6, bare),
                                                  held(node(2), node(1), 7, gone)};

  auto built = build_edge_columns(schema, "KNOWS", entries);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_TRUE(built->declaration);
  const EdgeWriteColumns& c = built->columns;
  ASSERT_EQ(c.size(), 3u);
  ASSERT_EQ(c.values.size(), 4u);  // overflow, then since, note, w
  EXPECT_EQ(values_of(c, 0), (Values{R"({"Since":"case differs","extra":true})", std::nullopt, std::nullopt}));
  EXPECT_EQ(values_of(c, 1), (Values{"2020", std::nullopt, std::nullopt}));
  EXPECT_EQ(values_of(c, 2), (Values{"null", std::nullopt, std::nullopt}));
  EXPECT_EQ(values_of(c, 3), (Values{std::nullopt, std::nullopt, std::nullopt}));
  std::vector<std::pair<std::uint64_t, bool>> lsn_tombstone;
  for (const MemtableEdgeEntry& e : c.ends) lsn_tombstone.emplace_back(e.lsn(), e.tombstone());
  EXPECT_EQ(lsn_tombstone, (std::vector<std::pair<std::uint64_t, bool>>{{5, false}, {6, false}, {7, true}}));

  // Undeclared: only the overflow stream, which holds everything.
  auto undeclared = build_edge_columns(schema, "LIKES", std::span(entries).first(1));
  ASSERT_TRUE(undeclared);
  EXPECT_FALSE(undeclared->declaration);
  ASSERT_EQ(undeclared->columns.values.size(), 1u);
  EXPECT_EQ(values_of(undeclared->columns, 0),
            (Values{R"({"Since":"case differs","extra":true,"note":null,"since":2020})"}));
}

// Payload texts as they may lie in the memtable, each against the texts the columns must hold:
// those of the decoded values written back. Writer-shaped payloads are read without a decode;
// the near misses (where copying the text would differ from writing the value back) must come
// out as the decode gives them.
TEST(FlushEdgeRecords, PayloadTextsGiveTheTextsOfTheirDecodedValues) {
  core::Schema schema;
  schema.edge_types_["KNOWS"] = core::EdgeTypeDef{"KNOWS", "Person", "Person",
                                                  {{"since", core::DataType::of(core::DataTypeKind::Int64)}}};
  struct Case {
    std::string properties;                // between {"properties": and ,"schema_version":1}
    std::optional<std::string> undeclared;  // the overflow text of an undeclared type
    std::optional<std::string> overflow;    // of KNOWS, beside its `since` slot
    std::optional<std::string> since;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"since":2020})", R"({"since":2020})", std::nullopt, "2020"},
      {R"({"a":-7,"b":"x y","c":true,"d":null,"since":0})", R"({"a":-7,"b":"x y","c":true,"d":null,"since":0})",
       R"({"a":-7,"b":"x y","c":true,"d":null})", "0"},
      {R"({"":false,"since":"text"})", R"({"":false,"since":"text"})", R"({"":false})", R"("text")"},
      // Near misses: out of order, repeated, "-0", past 63 bits, a float, an escape, non-ASCII,
      // spaces, a tagged value.
      {R"({"since":1,"a":2})", R"({"a":2,"since":1})", R"({"a":2})", "1"},
      {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":2})", std::nullopt},
      {R"({"since":-0})", R"({"since":-0.0})", std::nullopt, "-0.0"},
      {R"({"since":9223372036854775808})", R"({"since":-9223372036854775808})", std::nullopt, "-9223372036854775808"},
      {R"({"since":1.50})", R"({"since":1.5})", std::nullopt, "1.5"},
      {R"({"since":"\u0041"})", R"({"since":"A"})", std::nullopt, R"("A")"},
      {"{\"since\":\"\xc3\xa9\"}", "{\"since\":\"\xc3\xa9\"}", std::nullopt, "\"\xc3\xa9\""},
      {R"({"since": 1})", R"({"since":1})", std::nullopt, "1"},
      {R"({"since":{"$date":3}})", R"({"since":{"$date":3}})", std::nullopt, R"({"$date":3})"},
  };
  HeldEdges held;
  std::vector<MemtableEdgeEntry> entries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string text = R"({"properties":)" + cases[i].properties + R"(,"schema_version":1})";
    entries.push_back(held(node(1), numbered(i), i, storage::WalOp::upsert(base::Bytes::copy_of(std::string_view(text)))));
  }
  auto undeclared = build_edge_columns(schema, "LIKES", entries);
  auto declared = build_edge_columns(schema, "KNOWS", entries);
  ASSERT_TRUE(undeclared && declared);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].properties);
    EXPECT_EQ(values_of(undeclared->columns, 0)[i], cases[i].undeclared);
    EXPECT_EQ(values_of(declared->columns, 0)[i], cases[i].overflow);
    EXPECT_EQ(values_of(declared->columns, 1)[i], cases[i].since);
  }
  // A writer-shaped record whose version does not fit 64 bits fails as the decode fails.
  auto bad = build_edge_columns(schema, "LIKES", std::vector<MemtableEdgeEntry>{held(
      node(1), node(2), 1, storage::WalOp::upsert(base::Bytes::copy_of(std::string_view(
                                R"({"properties":{"a":1},"schema_version":99999999999999999999})"))))});
  ASSERT_FALSE(bad);
}

TEST(FlushEdgeRecords, InverseOrderSortsByTheSwappedEnds) {
  const storage::WalOp op = storage::WalOp::tombstone();
  const core::NodeId a = node(1), b = node(2), c = node(3);
  // Inverse (key, partner): (a, b), (b, a), (c, a).
  HeldEdges held;
  EXPECT_EQ(inverse_edge_order(std::vector<MemtableEdgeEntry>{held(a, b, 1, op), held(a, c, 2, op), held(b, a, 3, op)}),
            (std::vector<std::uint64_t>{2, 0, 1}));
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
  // The gathered order names each edge's ends: its destination among the distinct ones in
  // ascending order, its source among the distinct ones in forward order.
  const auto expect_gathered = [](const std::vector<MemtableEdgeEntry>& entries,
                                  const std::vector<std::uint64_t>& expected) {
    const InverseEdgeOrder gathered = inverse_edge_gather(entries);
    ASSERT_EQ(gathered.size(), expected.size());
    ASSERT_EQ(gathered.key_numbers.size(), expected.size());
    std::vector<core::NodeId> keys, sources;
    for (const MemtableEdgeEntry& e : entries)
      if (sources.empty() || sources.back() != e.src()) sources.push_back(e.src());
    for (std::size_t q = 0; q < expected.size(); ++q) {
      const std::uint64_t edge = gathered.edges[q];
      ASSERT_EQ(InverseEdgeOrder::position(edge), expected[q]) << q;
      ASSERT_EQ(gathered.sources.at(InverseEdgeOrder::source(edge)), entries[expected[q]].src()) << q;
      ASSERT_EQ(gathered.keys.at(gathered.key_numbers[q]), entries[expected[q]].dst()) << q;
      if (keys.empty() || keys.back() != entries[expected[q]].dst()) keys.push_back(entries[expected[q]].dst());
    }
    EXPECT_EQ(gathered.keys, keys);
    EXPECT_EQ(gathered.sources, sources);
  };
  const auto sorted_inverse = [](const std::vector<MemtableEdgeEntry>& entries) {
    std::vector<std::uint64_t> expected(entries.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::ranges::sort(expected, [&](std::uint64_t x, std::uint64_t y) {
      return std::tie(entries[x].dst(), entries[x].src()) < std::tie(entries[y].dst(), entries[y].src());
    });
    return expected;
  };
  for (std::size_t shape = 0; shape < key_shapes.size(); ++shape) {
    SCOPED_TRACE(::testing::Message() << "shape " << shape);
    HeldEdges held;
    std::vector<MemtableEdgeEntry> entries;
    for (std::uint64_t i = 0; i < 70000; ++i)  // distinct (src, dst) pairs: the source is unique
      entries.push_back(held(id(1, i), key_shapes[shape](i), i, op));
    const std::vector<std::uint64_t> expected = sorted_inverse(entries);
    EXPECT_EQ(inverse_edge_order(entries), expected);
    expect_gathered(entries, expected);
  }
  // Sources of five edges each, one of them running over the boundary of the ranges that number
  // the sources side by side.
  HeldEdges held;
  std::vector<MemtableEdgeEntry> entries;
  for (std::uint64_t i = 0; i < 70000; ++i) entries.push_back(held(id(1, i / 5), id(2, i % 5 * 1000 + i / 5 % 1000), i, op));
  expect_gathered(entries, sorted_inverse(entries));
}

// Tables written from the columns, forward and inverse, are byte for byte those written from one
// record per edge: declared and overflow values, nulls, tombstones and hub keys, on the parallel path.
TEST(FlushEdgeRecords, TablesFromColumnsMatchTablesFromRecords) {
  core::Schema schema;
  schema.edge_types_["KNOWS"] = core::EdgeTypeDef{
      "KNOWS", "Person", "Person",
      {{"since", core::DataType::of(core::DataTypeKind::Int64)}, {"note", core::DataType::of(core::DataTypeKind::Utf8)}}};
  std::vector<storage::WalOp> ops;
  ops.push_back(storage::WalOp::tombstone());
  for (int i = 0; i < 16; ++i) {
    core::PropertyMap props;
    if (i % 3) props.emplace("since", core::PropertyValue::i64(2000 + i));
    if (i % 4 == 1) props.emplace("note", core::PropertyValue::str(std::string(static_cast<std::size_t>(i) * 40, 'n')));
    if (i % 5 == 2) props.emplace("weight", core::PropertyValue::f64(i / 8.0));
    ops.push_back(upsert(props));
  }
  HeldEdges held;
  std::vector<MemtableEdgeEntry> entries;
  for (std::uint64_t s = 0; s < 300; ++s) {
    // Source 7 is a hub with an edge to every node; the others have a few.
    std::set<std::uint64_t> partners;  // ascending, as the memtable holds them
    for (std::uint64_t d = 0; d < (s == 7 ? 3000 : s % 23); ++d) partners.insert(s == 7 ? d : (s * 131 + d * 977) % 3000);
    for (const std::uint64_t dst : partners)
      entries.push_back(held(numbered(s), numbered(dst), s * 10000 + dst, ops[(s + dst) % ops.size()]));
  }
  ASSERT_GT(entries.size(), 4096u);
  auto built = build_edge_columns(schema, "KNOWS", entries);
  ASSERT_TRUE(built) << built.error().display();

  std::vector<Values> streams;
  for (std::size_t p = 0; p < built->columns.values.size(); ++p) streams.push_back(values_of(built->columns, p));
  std::vector<EdgeSstRecord> records;
  for (std::size_t i = 0; i < built->columns.size(); ++i) {
    const MemtableEdgeEntry& e = built->columns.ends[i];
    EdgeSstRecord r{{}, std::nullopt, e.src(), e.dst(), e.lsn(), e.tombstone()};
    r.overflow_json = streams[0][i];
    for (std::size_t p = 1; p < streams.size(); ++p) r.declared.push_back(streams[p][i]);
    records.push_back(std::move(r));
  }
  // Streams encoded ahead, with the value texts gone before the table is written, give the
  // same bytes as well.
  const EdgeWriteColumns ends_only{built->columns.ends, {}};
  const auto written_ahead = [&](std::span<const std::uint64_t> order, EdgeDirection direction) {
    return write_edge_sst("KNOWS", built->declaration, ends_only, order, direction,
                          encode_edge_streams(built->columns, order, direction));
  };
  auto from_records = write_edge_sst("KNOWS", built->declaration, records, EdgeDirection::Forward);
  auto from_columns = write_edge_sst("KNOWS", built->declaration, built->columns, {}, EdgeDirection::Forward);
  auto ahead = written_ahead({}, EdgeDirection::Forward);
  ASSERT_TRUE(from_records && from_columns && ahead);
  EXPECT_TRUE(from_records->bytes == from_columns->bytes);
  EXPECT_TRUE(ahead->bytes == from_columns->bytes);
  EXPECT_EQ(from_columns->key_count, from_records->key_count);

  for (auto& r : records) std::swap(r.key_id, r.partner);
  std::ranges::sort(records, [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key_id, a.partner) < std::tie(b.key_id, b.partner);
  });
  from_records = write_edge_sst("KNOWS", built->declaration, records, EdgeDirection::Inverse);
  const std::vector<std::uint64_t> inverse = inverse_edge_order(entries);
  auto forward = std::move(from_columns);
  from_columns = write_edge_sst("KNOWS", built->declaration, built->columns, inverse, EdgeDirection::Inverse);
  ahead = written_ahead(inverse, EdgeDirection::Inverse);
  // From the gathered order, with LSNs and tombstones read from the forward table.
  const InverseEdgeOrder gathered = inverse_edge_gather(entries);
  auto from_forward = write_inverse_edge_sst("KNOWS", built->declaration, ends_only, gathered, *forward,
                                             encode_edge_streams(built->columns, gathered));
  ASSERT_TRUE(from_records && from_columns && ahead && from_forward);
  EXPECT_TRUE(from_records->bytes == from_columns->bytes);
  EXPECT_TRUE(ahead->bytes == from_columns->bytes);
  EXPECT_TRUE(from_forward->bytes == from_columns->bytes);
  EXPECT_GT(from_columns->bytes.size(), 0u);
}

// An inverse table written from an order that carries the LSNs itself is the one written reading
// them from the forward table, which it then no longer needs; the order takes them only without
// tombstones and with LSNs within 2^32 of the least, and is left as it was otherwise.
TEST(FlushEdgeRecords, InverseOrderCarriesTheForwardLsnsWhereTheyFit) {
  struct Case {
    const char* name;
    std::uint64_t least;
    std::uint64_t span;  // the highest LSN less the least
    bool tombstone;
    bool taken;
  };
  const Case cases[] = {
      {"close LSNs", 5, 1000, false, true},
      {"the widest span", std::uint64_t{1} << 40, 0xFFFFFFFFu, false, true},
      {"a span past 32 bits", 5, std::uint64_t{1} << 32, false, false},
      {"a tombstone", 5, 1000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldEdges held;
    std::vector<MemtableEdgeEntry> entries;
    for (std::uint64_t s = 0; s < 40; ++s)
      for (std::uint64_t d = 0; d < 40; d += 1 + s % 3) {
        const std::uint64_t i = entries.size();
        const std::uint64_t lsn = i == 0 ? c.least : i == 1 ? c.least + c.span : c.least + (i * 7919) % (c.span + 1);
        const bool gone = c.tombstone && i == 5;
        entries.push_back(held(numbered(s), numbered((d * 13 + s) % 40), lsn,
                               gone ? storage::WalOp::tombstone() : upsert({{"w", core::PropertyValue::i64(i)}})));
      }
    std::ranges::sort(entries, [](const MemtableEdgeEntry& a, const MemtableEdgeEntry& b) {
      return std::tie(a.src(), a.dst()) < std::tie(b.src(), b.dst());
    });
    auto built = build_edge_columns({}, "T", entries);
    ASSERT_TRUE(built) << built.error().display();
    auto forward = write_edge_sst("T", std::nullopt, built->columns, {}, EdgeDirection::Forward);
    ASSERT_TRUE(forward);
    const InverseEdgeOrder read_forward = inverse_edge_gather(entries);
    InverseEdgeOrder carried = read_forward;
    const auto inverse_from = [&](const InverseEdgeOrder& order, const EdgeSstWriteResult& from) {
      return write_inverse_edge_sst("T", std::nullopt, built->columns, order, from,
                                    encode_edge_streams(built->columns, read_forward));
    };
    auto expected = inverse_from(read_forward, *forward);
    ASSERT_TRUE(expected);
    ASSERT_EQ(take_forward_lsns(carried, *forward), c.taken);
    if (!c.taken) {
      EXPECT_EQ(carried.edges, read_forward.edges);
      EXPECT_FALSE(carried.lsn_base);
      continue;
    }
    auto written = inverse_from(carried, EdgeSstWriteResult{});
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->bytes == expected->bytes);
    EXPECT_EQ(written->min_lsn, c.least);
    EXPECT_EQ(written->max_lsn, c.least + c.span);
  }
}

TEST(FlushEdgeRecords, PayloadThatDoesNotDecodeFailsWithTheDecoderError) {
  const storage::WalOp bad = storage::WalOp::upsert(base::Bytes::copy_of(std::string_view("{not json")));
  HeldEdges held;
  auto built = build_edge_columns({}, "T", std::vector<MemtableEdgeEntry>{held(node(1), node(2), 1, bad)});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is<core::StorageError::Json>()) << built.error().display();
}

TEST(FlushEdgeRecords, NamingGivesEachDirectionItsOwnIdAndDescriptor) {
  const store::NamespacePaths paths("tenants", "acme");
  const storage::WalOp op = storage::WalOp::tombstone();
  HeldEdges held;
  const std::vector<MemtableEdgeEntry> entries{held(node(1), node(2), 9, op)};
  auto built = build_edge_columns({}, "a.b-c", entries);
  ASSERT_TRUE(built);
  auto fwd = name_edge_sst_objects(paths, "a.b-c", EdgeDirection::Forward,
                                   *write_edge_sst("a.b-c", std::nullopt, built->columns, {}, EdgeDirection::Forward));
  auto inv = name_edge_sst_objects(paths, "a.b-c", EdgeDirection::Inverse,
                                   *write_edge_sst("a.b-c", std::nullopt, built->columns, {}, EdgeDirection::Inverse));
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
