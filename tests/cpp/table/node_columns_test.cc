/*
 * Turns memtable rows into Arrow record batches and checks the schema, the cell conversions and
 * the errors. The schema places one typed column per declared property between the engine's own
 * columns. A row's declared properties are converted into those columns, and undeclared ones are
 * gathered as JSON in the overflow column. A value that does not fit its declared type, or a
 * record that cannot be decoded, fails the whole build. Property definitions must match the
 * schema, so the tests derive both from the same list.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/table/node_columns.h"
#include "korvel/table/node_schema.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyValue;
using namespace testing;

// Keeps field order, so comparing the names also checks each column's position.
std::vector<std::string> names_of(const arrow::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& f : schema.fields()) names.push_back(f->name());
  return names;
}

TEST(NodeSstSchema, EngineColumnsAroundOneTypedColumnPerProperty) {
  auto empty = node_sst_schema({});
  EXPECT_EQ(names_of(*empty), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__overflow_json",
                                                         "__schema_version"}));
  EXPECT_TRUE(empty->field(0)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_FALSE(empty->field(0)->nullable());
  // The items are nullable while the list column itself is not, so a row without labels needs an
  // empty list rather than a null.
  EXPECT_TRUE(empty->field(3)->type()->Equals(arrow::list(arrow::field("item", arrow::uint32(), true))));
  EXPECT_FALSE(empty->field(3)->nullable());
  EXPECT_TRUE(empty->field(4)->nullable());
  EXPECT_EQ(empty->metadata(), nullptr);

  const std::vector<core::PropertyDefRepr> props = {
      prop("age", t(DataTypeKind::Int32)),          prop("emb", DataType::float_vector(3)),
      prop("q", DataType::int8_vector(8)),          prop("doc", t(DataTypeKind::Json)),
      prop("at", t(DataTypeKind::TimestampMicrosUtc)), prop("z", DataType::float_vector(0)),
      prop("z8", DataType::int8_vector(0))};
  auto schema = node_sst_schema(props);
  EXPECT_EQ(names_of(*schema), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_age",
                                                          "prop_emb", "prop_q", "prop_doc", "prop_at", "prop_z",
                                                          "prop_z8", "__overflow_json", "__schema_version"}));
  // Four engine columns come first, so property i is field 4 + i.
  EXPECT_TRUE(schema->field(4)->type()->Equals(arrow::int32()));
  EXPECT_TRUE(schema->field(5)->type()->Equals(arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3)));
  // Equality takes the item's nullability into account; the same type with nullable items would be
  // a different schema.
  EXPECT_FALSE(schema->field(5)->type()->Equals(arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 3)));
  // An int8 vector is a 4-byte scale followed by one byte per component: dimension 8 gives 12
  // bytes, and dimension 0 still gives 4.
  EXPECT_TRUE(schema->field(6)->type()->Equals(arrow::fixed_size_binary(12)));
  EXPECT_TRUE(schema->field(7)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(8)->type()->Equals(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")));
  EXPECT_TRUE(schema->field(9)->type()->Equals(arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 0)));
  EXPECT_TRUE(schema->field(10)->type()->Equals(arrow::fixed_size_binary(4)));
  // The second argument compares metadata as well, so building twice from the same properties must
  // agree in full.
  EXPECT_TRUE(node_sst_schema(props)->Equals(*schema, true));
}

TEST(Int8Quantisation, ScaleFromLargestFiniteMagnitude) {
  struct Case {
    std::vector<float> in;
    std::vector<std::uint8_t> cell;
  };
  // A cell is the scale as a little-endian float, then the signed bytes. The scale is the largest
  // finite magnitude over 127: for {3, -1.5, 0} it is 3/127, so 3 becomes 127 (0x7F) and -1.5
  // becomes -63.5, then -64 (0xC0). NaN and infinity become 0 and do not affect the scale. With
  // nothing but zeros, or no components, the scale is 0, which avoids dividing by it.
  const Case cases[] = {
      {{3.0f, -1.5f, 0.0f}, {0x06, 0x83, 0xC1, 0x3C, 0x7F, 0xC0, 0x00}},  // -63.5 rounds away from zero
      {{2.0f, std::nanf(""), -2.0f}, {0x04, 0x02, 0x81, 0x3C, 0x7F, 0x00, 0x81}},
      {{0.0f, 0.0f}, {0, 0, 0, 0, 0, 0}},
      {{std::numeric_limits<float>::infinity(), 1.0f}, {0x04, 0x02, 0x01, 0x3C, 0x00, 0x7F}},
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(quantise_int8_cell(c.in), c.cell);
}

// Returns null after recording the failure, so callers assert on the pointer before they read
// columns.
std::shared_ptr<arrow::RecordBatch> build(const std::vector<core::PropertyDefRepr>& props,
                                          const std::vector<MemtableNodeRow>& rows) {
  auto batch = build_node_columns(node_sst_schema(props), props, rows);
  EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().display());
  return batch ? *batch : nullptr;
}

TEST(BuildNodeColumns, OverflowHoldsUndeclaredPropertiesInNameOrder) {
  const std::vector<core::PropertyDefRepr> props = {prop("age", t(DataTypeKind::Int64))};
  // A null in a declared property ends up as a null cell in its own column, while a null in an
  // undeclared one is kept in the JSON, as "gone" shows.
  auto batch = build(props, {live_row(1, {{"b", PropertyValue::i64(2)}, {"a", PropertyValue::str("x")},
                                          {"age", PropertyValue::null()}, {"gone", PropertyValue::null()}},
                                      {3, 1, 3}, 10, 7),
                             live_row(2, {}, {}), tombstone_row(3, 99)});
  ASSERT_TRUE(batch);
  auto overflow = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("__overflow_json"));
  EXPECT_EQ(overflow->GetString(0), R"({"a":"x","b":2,"gone":null})");
  // No undeclared properties means a null cell, not an empty JSON object; a tombstone gets the
  // same.
  EXPECT_TRUE(overflow->IsNull(1));
  EXPECT_TRUE(overflow->IsNull(2));
  auto age = batch->GetColumnByName("prop_age");
  EXPECT_TRUE(age->IsNull(0) && age->IsNull(1) && age->IsNull(2));
  auto labels = std::static_pointer_cast<arrow::ListArray>(batch->GetColumnByName("__labels"));
  auto first = std::static_pointer_cast<arrow::UInt32Array>(labels->value_slice(0));
  ASSERT_EQ(first->length(), 3);
  // Labels keep their order and their duplicates.
  EXPECT_EQ(std::vector<std::uint32_t>({first->Value(0), first->Value(1), first->Value(2)}),
            (std::vector<std::uint32_t>{3, 1, 3}));
  // A tombstone's label list is empty but not null, as the non-nullable column requires.
  EXPECT_EQ(labels->value_length(2), 0);
  EXPECT_FALSE(labels->IsNull(2));
  auto tomb = std::static_pointer_cast<arrow::BooleanArray>(batch->GetColumnByName("tombstone"));
  auto lsn = std::static_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("lsn"));
  auto version = std::static_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("__schema_version"));
  EXPECT_FALSE(tomb->Value(0));
  EXPECT_TRUE(tomb->Value(2));
  EXPECT_EQ(lsn->Value(0), 10u);
  EXPECT_EQ(lsn->Value(2), 99u);
  EXPECT_EQ(version->Value(0), 7u);
  // A tombstone carries its own lsn but has schema version 0.
  EXPECT_EQ(version->Value(2), 0u);
}

TEST(BuildNodeColumns, ConversionsAndTheirRefusals) {
  struct Case {
    DataType type;
    PropertyValue value;
    std::string error;  // empty: accepted
  };
  // Integers are range-checked at both ends of 32 bits. A Float32 is refused when a finite double
  // would become infinite, so 1e39 fails, while NaN and infinity themselves pass. Integers and
  // floats do not stand in for each other, yet dates and timestamps accept plain integers, and
  // Json accepts bytes. Vectors must have the declared dimension, and a list of floats is not
  // taken as a vector.
  const Case cases[] = {
      {t(DataTypeKind::Int32), PropertyValue::i64(2147483647), ""},
      {t(DataTypeKind::Int32), PropertyValue::i64(2147483648), "property 'p' i64=2147483648 does not fit Int32"},
      {t(DataTypeKind::Int32), PropertyValue::i64(-2147483649), "property 'p' i64=-2147483649 does not fit Int32"},
      {t(DataTypeKind::Float32), PropertyValue::f64(3.4028235e38), ""},
      {t(DataTypeKind::Float32), PropertyValue::f64(-3.4028235e38), ""},
      {t(DataTypeKind::Float32), PropertyValue::f64(1e39),
       "property 'p' f64=1000000000000000000000000000000000000000 overflows Float32"},
      {t(DataTypeKind::Float32), PropertyValue::f64(-3.5e38), "property 'p' f64=-350000000000000000000000000000000000000 overflows Float32"},
      {t(DataTypeKind::Float32), PropertyValue::f64(std::nan("")), ""},
      {t(DataTypeKind::Float32), PropertyValue::f64(-INFINITY), ""},
      {t(DataTypeKind::Float64), PropertyValue::i64(5), "property 'p' value I64(5) does not match declared type Float64"},
      {t(DataTypeKind::Int64), PropertyValue::f64(1.5), "property 'p' value F64(1.5) does not match declared type Int64"},
      {t(DataTypeKind::Binary), PropertyValue::str("s"),
       "property 'p' value Str(\"s\") does not match declared type Binary"},
      {t(DataTypeKind::Date32), PropertyValue::date(-1), ""},
      {t(DataTypeKind::Date32), PropertyValue::i64(19000), ""},
      {t(DataTypeKind::Date32), PropertyValue::i64(1LL << 31), "property 'p' date i64=2147483648 does not fit i32"},
      {t(DataTypeKind::TimestampMicrosUtc), PropertyValue::i64(5), ""},
      {t(DataTypeKind::TimestampMicrosUtc), PropertyValue::datetime(5), ""},
      {DataType::float_vector(3), PropertyValue::vec({1, 2}), "property 'p' float vector dim=2 != declared 3"},
      {DataType::float_vector(3),
       PropertyValue::list({PropertyValue::f64(1), PropertyValue::f64(2), PropertyValue::f64(3)}),
       "property 'p' value List([F64(1.0), F64(2.0), F64(3.0)]) does not match declared type FloatVector"},
      {DataType::int8_vector(2), PropertyValue::vec_i8({1, 2, 3}, 1.0f), "property 'p' int8 vector dim=3 != declared 2"},
      {DataType::int8_vector(2), PropertyValue::vec({1}), "property 'p' vector dim=1 != declared int8 vector 2"},
      {t(DataTypeKind::Json), PropertyValue::bytes({1}), ""},
  };
  for (const auto& c : cases) {
    const std::vector<core::PropertyDefRepr> props = {prop("p", c.type)};
    // Each case builds a one-row, one-column batch, so an error can come only from that
    // conversion.
    auto batch = build_node_columns(node_sst_schema(props), props, std::vector{live_row(1, {{"p", c.value}})});
    if (c.error.empty()) {
      EXPECT_TRUE(batch.has_value()) << c.value.debug() << ": " << (batch ? "" : batch.error().display());
    } else {
      ASSERT_FALSE(batch.has_value()) << c.value.debug();
      // The expected texts leave out the prefix that these errors share.
      EXPECT_EQ(batch.error().display(), "invariant violation: " + c.error);
    }
  }
}

TEST(BuildNodeColumns, StoredCellsOfVectorsAndFloats) {
  const std::vector<core::PropertyDefRepr> props = {prop("q", DataType::int8_vector(3)),
                                                    prop("e", DataType::float_vector(2)),
                                                    prop("f", t(DataTypeKind::Float32))};
  auto batch = build(props, {live_row(1, {{"q", PropertyValue::vec({3.0f, -1.5f, 0.0f})},
                                          {"e", PropertyValue::vec({1.5f, -2.0f})},
                                          {"f", PropertyValue::f64(3.4028235e38)}}),
                             live_row(2, {{"q", PropertyValue::vec_i8({1, -2, 3}, 0.5f)}}),
                             live_row(3, {})});
  ASSERT_TRUE(batch);
  auto q = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("prop_q"));
  // The length is explicit because the cell contains a zero byte, at which a plain C string would
  // end; the next cell even begins with one.
  EXPECT_EQ(q->GetString(0), std::string("\x06\x83\xC1\x3C\x7F\xC0\x00", 7));
  // A value already in int8 form keeps its own scale, 0.5 (0x3F000000), and its bytes unchanged,
  // with -2 stored as 0xFE.
  EXPECT_EQ(q->GetString(1), std::string("\x00\x00\x00\x3F\x01\xFE\x03", 7));
  EXPECT_TRUE(q->IsNull(2));
  auto e = std::static_pointer_cast<arrow::FixedSizeListArray>(batch->GetColumnByName("prop_e"));
  EXPECT_TRUE(e->IsNull(1));
  // Three rows of dimension 2 give 6 child values, though only the first row has a vector. Readers
  // can therefore find row i at 2 * i.
  EXPECT_EQ(e->values()->length(), 6);  // a null still occupies its slot
  auto f = std::static_pointer_cast<arrow::FloatArray>(batch->GetColumnByName("prop_f"));
  // 3.4028235e38 is slightly above the largest float but rounds down to it, so the overflow test
  // has to judge the rounded value.
  EXPECT_EQ(f->Value(0), std::numeric_limits<float>::max());
}

TEST(BuildNodeColumns, UndecodableRecordFailsTheWholeBatch) {
  // The first row is valid, so the failure shows that a bad record is neither skipped nor written
  // as nulls.
  std::vector<MemtableNodeRow> rows = {live_row(1, {}), MemtableNodeRow{node_id(2), 5, base::Bytes::copy_of("{not json")}};
  auto batch = build_node_columns(node_sst_schema({}), {}, rows);
  ASSERT_FALSE(batch.has_value());
  // The error keeps its JSON kind, unlike the conversion refusals above, which are reported as
  // invariant violations.
  EXPECT_TRUE(batch.error().is<core::StorageError::Json>()) << batch.error().display();
}

}  // namespace
}  // namespace korvel::table
