/*
 * Opens a node table held in memory and answers point reads of single ids from it. Opening checks
 * the bytes and compares the column layout with the one the label's properties call for, then
 * hands back an object that owns the bytes. A point read builds a fresh Parquet reader over those
 * bytes, uses the id bounds of the row groups to choose which to read, decodes them into Arrow
 * batches and searches these for the id. The outcome is a live row, a tombstone or not found, and
 * failures come back as error values. The row group selection can also be used alone, with ids in
 * ascending order.
 */
#include "korvel/table/node_reader.h"
#include "korvel/table/node_checksum.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/parquet_internal.h"

namespace korvel::table {
namespace {

using core::StorageError;

// The unexpected value converts to any StorageResult, so functions with different result types can
// share this helper.
std::unexpected<StorageError> invariant(std::string message) {
  return std::unexpected(StorageError::invariant(std::move(message)));
}

// Text for the column mismatch message alone. The dict_id and dict_is_ordered parts are fixed
// text, not read from the field. Metadata pairs a=1 and b=2 render as {"a": "1", "b": "2"}, and
// absent or empty metadata as {}.
std::string render_field(const arrow::Field& field) {
  std::string metadata = "{}";
  if (field.metadata() && field.metadata()->size() > 0) {
    metadata = "{";
    for (std::int64_t i = 0; i < field.metadata()->size(); ++i)
      metadata += fmt::format("{}\"{}\": \"{}\"", i ? ", " : "", field.metadata()->key(i), field.metadata()->value(i));
    metadata += "}";
  }
  return fmt::format("Field {{ name: \"{}\", data_type: {}, nullable: {}, dict_id: 0, dict_is_ordered: false, "
                     "metadata: {} }}",
                     field.name(), field.type()->ToString(true), field.nullable(), metadata);
}

// Lexicographic over unsigned bytes for the shorter length; the shorter operand sorts first.
int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  // Reached only when the shared prefix is equal: "ab" against "abc" gives -1, and equal lengths
  // give 0.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string_view id_view(const NodeIdBytes& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// The pointer borrows from the batch, which must outlive it. The type id is checked before the
// cast, so ArrayT has to be the array class that belongs to `type`.
template <class ArrayT>
const ArrayT* column_as(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
  auto column = batch.GetColumnByName(std::string(name));
  // A column shorter than its batch is as unusable as a missing one.
  if (!column || column->type_id() != type || column->length() != batch.num_rows()) return nullptr;
  return static_cast<const ArrayT*>(column.get());
}

// The first row whose id is not below `id`. Rows of a node table are strictly ascending by id
// (the writer refuses anything else), so a point read halves instead of walking every row.
std::int64_t lower_bound_id(const arrow::FixedSizeBinaryArray& ids, const NodeIdBytes& id) {
  std::int64_t first = 0;
  std::int64_t count = ids.length();
  // Rows before `first` are below `id`, and rows from `first + count` on are not. With ids 10, 20,
  // 30, 40, 50 and 35 sought, row 2 is below, so first = 3 and count = 2; rows 4 and 3 are not
  // below, so count falls to 1, then 0, and the answer is 3. When every row is below, the answer
  // is the length.
  while (count > 0) {
    const std::int64_t half = count / 2;
    if (std::memcmp(ids.GetValue(first + half), id.data(), 16) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

}  // namespace

core::StorageResult<OpenedNodeSst> open_node_sst(core::LabelDef label, base::Bytes bytes, std::string path) {
  KORVEL_TRY(verify_node_table_file(bytes, path));
  auto reader = parquet_glue::open_arrow_reader(bytes);
  if (!reader.ok()) return std::unexpected(node_table_read_error("parquet open", reader.status().ToString(), path));
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = parquet_glue::catching_parquet([&] { return (*reader)->GetSchema(&schema); }); !st.ok())
    return std::unexpected(node_table_read_error("parquet open", st.ToString(), path));

  const std::shared_ptr<arrow::Schema> expected = node_sst_schema(label.properties_);
  // Equal counts make the index below valid in both schemas. The comparison goes by position, so
  // the same columns in another order are refused.
  if (schema->num_fields() != expected->num_fields())
    return std::unexpected(StorageError::corrupted(
        path,
        fmt::format("node SST has {} columns, expected {}", schema->num_fields(), expected->num_fields())));
  for (int i = 0; i < schema->num_fields(); ++i) {
    const arrow::Field& got = *schema->field(i);
    const arrow::Field& want = *expected->field(i);
    // Name and type decide a mismatch; nullability is printed in the message but not compared.
    if (got.name() != want.name() || !got.type()->Equals(*want.type(), /*check_metadata=*/true))
      return std::unexpected(StorageError::corrupted(
          path,
          fmt::format("node SST column mismatch: got {}, want {}", render_field(got), render_field(want))));
  }
  return OpenedNodeSst{std::move(label), std::move(bytes), std::move(schema), std::move(path)};
}

core::StorageResult<std::vector<RowGroupIdRange>> row_group_id_ranges(const parquet::FileMetaData& metadata) {
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  int leaf = -1;
  // Column chunks are numbered by leaf, and a nested column can shift leaf numbers away from
  // top-level field numbers, so the id is looked up among the leaves.
  for (int c = 0; c < schema.num_columns(); ++c)
    if (schema.Column(c)->name() == kNodeIdColumn) {
      leaf = c;
      break;
    }
  if (leaf < 0) return invariant("node_id column not in parquet schema");

  std::vector<RowGroupIdRange> ranges;
  auto scanned = parquet_glue::catching_parquet([&]() -> arrow::Status {
    for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
      // The chunk refers into its row group's metadata, which must outlive it.
      auto row_group = metadata.RowGroup(rg);
      auto chunk = row_group->ColumnChunk(leaf);
      // The encoded bounds are the id bytes themselves; decoding them into typed statistics would
      // allocate from the default pool, whose first use costs a fresh process milliseconds.
      auto statistics = chunk->is_stats_set() ? chunk->encoded_statistics() : nullptr;
      // A group lacking either bound still gets an entry, because select_row_groups_in_ranges
      // takes the position in this vector as the row group number.
      if (!statistics || !statistics->has_min || !statistics->has_max)
        ranges.push_back(RowGroupIdRange{});
      else
        ranges.push_back(RowGroupIdRange{true, statistics->min(), statistics->max()});
    }
    return arrow::Status::OK();
  });
  // Only the metadata is passed in, so there is no real path to report.
  if (!scanned.ok()) return std::unexpected(node_table_read_error("parquet open", scanned.ToString(), "<in-memory>"));
  return ranges;
}

std::vector<int> select_row_groups_in_ranges(std::span<const RowGroupIdRange> ranges, std::span<const NodeIdBytes> ids) {
  std::vector<int> kept;
  for (std::size_t rg = 0; rg < ranges.size(); ++rg) {
    const RowGroupIdRange& range = ranges[rg];
    // Without bounds nothing rules the group out; skipping it could lose a row that exists.
    if (!range.bounded_) {
      kept.push_back(static_cast<int>(rg));
      continue;
    }
    // The first id not below the minimum; `ids` ascend, so a search finds it.
    auto first = std::partition_point(ids.begin(), ids.end(),
                                      [&](const NodeIdBytes& id) { return compare_bytes(id_view(id), range.min_) < 0; });
    // Checking one id is enough, since later ones are larger. For bounds 20 to 30, ids 10, 25, 40
    // stop at 25 and keep the group, while ids 10, 40 stop at 40 and drop it. With no ids, bounded
    // groups are dropped.
    if (first != ids.end() && compare_bytes(id_view(*first), range.max_) <= 0) kept.push_back(static_cast<int>(rg));
  }
  return kept;
}

// Both bounds are inclusive: 20 to 30 over ids 10, 20, 25, 40 gives 20, 25. The result views the
// caller's `ids`, which must ascend and outlive it.
std::span<const NodeIdBytes> ids_in_range(const RowGroupIdRange& range, std::span<const NodeIdBytes> ids) {
  if (!range.bounded_) return ids;
  auto first = std::partition_point(ids.begin(), ids.end(),
                                    [&](const NodeIdBytes& id) { return compare_bytes(id_view(id), range.min_) < 0; });
  // Searching from `first` onwards keeps `last` from falling before it, so no match gives an empty
  // span.
  auto last = std::partition_point(first, ids.end(),
                                   [&](const NodeIdBytes& id) { return compare_bytes(id_view(id), range.max_) <= 0; });
  return {first, last};
}

core::StorageResult<std::vector<int>> select_row_groups_for_ids(const parquet::FileMetaData& metadata,
                                                                std::span<const NodeIdBytes> ids) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<RowGroupIdRange> ranges, row_group_id_ranges(metadata));
  return select_row_groups_in_ranges(ranges, ids);
}

core::StorageResult<NodeSstLookup> read_node_sst_rows(const OpenedNodeSst& table,
                                                      std::span<const core::PropertyDefRepr> properties,
                                                      const NodeIdBytes& id, std::span<const std::string> label_dict,
                                                      std::string_view fallback_label) {
  auto reader = parquet_glue::open_arrow_reader(table.bytes_);
  if (!reader.ok()) return std::unexpected(node_table_read_error("parquet open", reader.status().ToString(), table.path_));
  // A span of one id meets the ascending order that the selection needs.
  KORVEL_ASSIGN_OR_RETURN(std::vector<int> row_groups,
                          select_row_groups_for_ids(*(*reader)->parquet_reader()->metadata(), std::span(&id, 1)));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // No group can hold the id, so decoding zero batches yields not found without reading a page.
  if (row_groups.empty()) return decode_node_batch(batches, properties, id, label_dict, fallback_label);

  auto batch_reader = parquet_glue::catching_parquet(
      [&]() -> arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> { return (*reader)->GetRecordBatchReader(row_groups); });
  if (!batch_reader.ok()) return std::unexpected(node_table_read_error("parquet build", batch_reader.status().ToString(), table.path_));
  if (auto st = parquet_glue::read_all_batches(**batch_reader, batches); !st.ok())
    return std::unexpected(node_table_read_error("parquet read", st.ToString(), table.path_));
  // This comes before decoding, so that neither a row nor a not-found answer is drawn from batches
  // that fail the check.
  KORVEL_TRY(check_decoded_rows(*(*reader)->parquet_reader()->metadata(), row_groups, batches, table.path_));
  return decode_node_batch(batches, properties, id, label_dict, fallback_label);
}

core::StorageResult<NodeSstLookup> decode_node_batch(std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                     std::span<const core::PropertyDefRepr> properties,
                                                     const NodeIdBytes& id, std::span<const std::string> label_dict,
                                                     std::string_view fallback_label) {
  const arrow::RecordBatch* found = nullptr;
  std::int64_t row = -1;
  for (const auto& batch : batches) {
    auto* ids = column_as<arrow::FixedSizeBinaryArray>(*batch, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY);
    if (!ids) return invariant("node_id column missing");
    // An empty batch has nothing to search, and the id may be in a later one.
    if (ids->length() == 0) continue;
    // The search and the equality test compare 16 bytes per value, so a narrower column would be
    // read past its values.
    if (ids->byte_width() != 16) return invariant("node_id row length != 16");
    const std::int64_t at = lower_bound_id(*ids, id);
    // The search may return the length or the next larger id, so the position is checked first and
    // then the id itself.
    if (at < ids->length() && std::memcmp(ids->GetValue(at), id.data(), 16) == 0) {
      found = batch.get();
      row = at;
      break;
    }
  }
  if (!found) return NodeSstNotFound{};

  auto* tombstones = column_as<arrow::BooleanArray>(*found, kTombstoneColumn, arrow::Type::BOOL);
  if (!tombstones) return invariant("tombstone column missing");
  auto* lsns = column_as<arrow::UInt64Array>(*found, kLsnColumn, arrow::Type::UINT64);
  if (!lsns) return invariant("lsn column missing");
  // A deleted row answers with its lsn alone, before any property, overflow or label column is
  // looked at.
  if (tombstones->Value(row)) return NodeSstTombstone{lsns->Value(row)};

  NodeSstRow live;
  live.id_ = id;
  live.lsn_ = lsns->Value(row);
  for (const auto& def : properties) {
    const std::string name = property_column_name(def.name_);
    auto column = found->GetColumnByName(name);
    if (!column) return invariant(fmt::format("missing column {}", name));
    KORVEL_ASSIGN_OR_RETURN(auto value, decode_property_column(*column, row, def.data_type_));
    // A cell that decodes to no value leaves the property out of the map, whereas an absent column
    // is an error.
    if (value) live.properties_.insert_or_assign(def.name_, std::move(*value));
  }
  auto* overflow = column_as<arrow::StringArray>(*found, kOverflowColumn, arrow::Type::STRING);
  if (!overflow) return invariant("__overflow_json column missing");
  // A null cell means there are no overflow properties, and the JSON decoder is not called.
  if (!overflow->IsNull(row)) {
    auto extra = decode_overflow_json(overflow->GetView(row));
    if (!extra) return std::unexpected(StorageError(std::move(extra).error()));
    merge_property_maps(std::move(*extra), live.properties_);
  }
  auto* versions = column_as<arrow::UInt64Array>(*found, kSchemaVersionColumn, arrow::Type::UINT64);
  if (!versions) return invariant("__schema_version column missing");
  live.schema_version_ = versions->Value(row);
  live.labels_ = decode_labels_cell(*found, row, label_dict, fallback_label);
  return live;
}

}  // namespace korvel::table
