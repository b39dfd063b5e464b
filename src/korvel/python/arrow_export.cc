/*
 * Converts the columns of a label scan into Arrow arrays, without creating a Python object per
 * cell. For a property column the kinds of all its values are examined first, and the resulting
 * column type selects the builder. A null array pointer is no error: it means the column is left
 * to pyarrow, whether because its values are mixed or out of range or because a builder failed.
 * The id, label, labels and count columns reserve their full size up front and then append without
 * checks, so those reservations must cover everything appended. Columns are built in parallel,
 * sharing nothing but the scan, which is only read.
 */
#include "korvel/python/arrow_export.h"

#include <arrow/api.h>

#include "korvel/base/parallel_for.h"
#include "korvel/table/node_row_groups.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace korvel::python {
namespace {

using core::PropertyKind;
using core::PropertyValue;

// Python's date and datetime cover years 1 to 9999: days from 1970-01-01 to 0001-01-01 and 9999-12-31.
constexpr std::int64_t kFirstDay = -719162;
constexpr std::int64_t kLastDay = 2932896;
constexpr std::int64_t kMicrosPerDay = 86400000000LL;
// pyarrow refuses to put an int into a float column unless the double holds it exactly.
constexpr std::int64_t kMaxExactInt = std::int64_t{1} << 53;

bool day_in_range(std::int64_t days) { return days >= kFirstDay && days <= kLastDay; }

// Rounds towards negative infinity, where C++ division rounds towards zero. One microsecond before
// 1970 gives q = 0 with remainder -1, hence day -1. Without this, a time just before 0001-01-01
// would be rounded up into the first valid day and pass the range check.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// What a property column becomes, judged from the kinds of its non-null values.
enum class ColumnType { Null, Bool, Int, Float, Str, Bytes, FloatList, Date, DateTime, ByPyarrow };

// Collects one bit per kind found, along with facts about the values that decide whether a direct
// conversion is possible. Every cell is visited, since a single odd value changes the type of the
// whole column.
ColumnType column_type(const read::ScannedPropertyColumn& column) {
  std::uint32_t kinds = 0;
  bool ints_exact = true, dates_in_range = true, any_element = false;
  read::for_each_cell(column, [&](std::size_t, const PropertyValue& v) {
    kinds |= 1u << static_cast<unsigned>(v.kind());
    // Tracked for every integer, but it matters only if the column turns out to hold floats as
    // well.
    if (const auto* i = v.get_if<std::int64_t>()) ints_exact &= *i >= -kMaxExactInt && *i <= kMaxExactInt;
    if (const auto* vec = v.get_if<core::FloatVector>()) any_element |= !vec->empty();
    if (const auto* q = v.get_if<core::Int8Vector>()) any_element |= !q->codes_.empty();
    if (const auto* d = v.get_if<core::DateValue>()) dates_in_range &= day_in_range(d->days_);
    if (const auto* t = v.get_if<core::DateTimeValue>()) dates_in_range &= day_in_range(floor_div(t->micros_, kMicrosPerDay));
  });
  kinds &= ~(1u << static_cast<unsigned>(PropertyKind::Null));  // a stored Null is a None cell
  // True if at least one kind was found and none outside the allowed ones. With integers and
  // floats both present, the test for integers alone fails and the test for the pair succeeds.
  auto only = [&](std::initializer_list<PropertyKind> allowed) {
    std::uint32_t mask = 0;
    for (auto k : allowed) mask |= 1u << static_cast<unsigned>(k);
    return kinds != 0 && (kinds & ~mask) == 0;
  };
  // Covers a column without any cell as well as one whose cells are all stored Nulls.
  if (kinds == 0) return ColumnType::Null;
  if (only({PropertyKind::Bool})) return ColumnType::Bool;
  if (only({PropertyKind::I64})) return ColumnType::Int;
  if (only({PropertyKind::F64})) return ColumnType::Float;
  // The values 1 and 2.5 become 1.0 and 2.5. With 9007199254740993 (2^53 + 1) in place of 1, the
  // double would be rounded to 9007199254740992, so the column is left to pyarrow.
  if (only({PropertyKind::I64, PropertyKind::F64})) return ints_exact ? ColumnType::Float : ColumnType::ByPyarrow;
  if (only({PropertyKind::Str})) return ColumnType::Str;
  if (only({PropertyKind::Bytes})) return ColumnType::Bytes;
  // All vectors empty: pyarrow infers a list of nulls, left to it.
  if (only({PropertyKind::Vec, PropertyKind::VecI8})) return any_element ? ColumnType::FloatList : ColumnType::ByPyarrow;
  if (only({PropertyKind::Date})) return dates_in_range ? ColumnType::Date : ColumnType::ByPyarrow;
  if (only({PropertyKind::DateTime})) return dates_in_range ? ColumnType::DateTime : ColumnType::ByPyarrow;
  // Any other mixture, such as booleans with texts.
  return ColumnType::ByPyarrow;
}

// Appends one cell per row: `append(builder, value)` where the row has a non-null value, null
// otherwise. Any failure of the builder leaves the column to pyarrow.
template <class Builder, class Append>
std::shared_ptr<arrow::Array> build(std::size_t rows, const read::ScannedPropertyColumn& column, Builder& builder,
                                    Append&& append) {
  if (!builder.Reserve(static_cast<std::int64_t>(rows)).ok()) return nullptr;
  std::size_t next = 0;  // the first row not yet appended
  arrow::Status st;
  // Relies on the cells arriving in ascending row order. With five rows and cells at rows 1 and 3,
  // one null is appended before each of the two values, `next` ends at 4, and the step after the
  // loop adds the last null.
  read::for_each_cell(column, [&](std::size_t row, const PropertyValue& value) {
    // The visit cannot be stopped from here, so after a failure the remaining cells are skipped
    // and the first error is kept.
    if (!st.ok()) return;
    if (row > next) st = builder.AppendNulls(static_cast<std::int64_t>(row - next));
    if (st.ok()) st = value.is_null() ? builder.AppendNull() : append(builder, value);
    next = row + 1;
  });
  // Fills the rows after the last cell; for a column without cells these are all the rows.
  if (st.ok() && rows > next) st = builder.AppendNulls(static_cast<std::int64_t>(rows - next));
  if (!st.ok()) return nullptr;
  auto array = builder.Finish();
  return array.ok() ? *array : nullptr;
}

// The cast requires a list builder whose values are doubles, as `property_column` creates it.
arrow::Status append_float_list(arrow::ListBuilder& builder, const PropertyValue& value) {
  auto& floats = static_cast<arrow::DoubleBuilder&>(*builder.value_builder());
  // Opens the list of this row; the floats appended next belong to it. An empty vector therefore
  // becomes an empty list and not a null.
  ARROW_RETURN_NOT_OK(builder.Append());
  if (const auto* vec = value.get_if<core::FloatVector>()) {
    for (float f : *vec) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(f)));
  } else if (const auto* q = value.get_if<core::Int8Vector>()) {
    // Scaled in 32-bit arithmetic, as the Python value is.
    for (std::int8_t c : q->codes_) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(static_cast<float>(c) * q->scale_)));
  }
  return arrow::Status::OK();
}

// The bytes of every text or byte string of a column, to size its data buffer once.
template <class T>
std::int64_t data_bytes(const read::ScannedPropertyColumn& column) {
  std::int64_t total = 0;
  read::for_each_cell(column, [&](std::size_t, const PropertyValue& v) {
    if (const auto* x = v.get_if<T>()) total += static_cast<std::int64_t>(x->size());
  });
  return total;
}

// The appenders below dereference `get_if` without a test. This holds because `column_type` has
// established the kinds present and `build` handles nulls itself, so a new column type must keep
// both conditions.
std::shared_ptr<arrow::Array> property_column(std::size_t rows, const read::ScannedPropertyColumn& cells) {
  auto* pool = table::scan_memory_pool();
  switch (column_type(cells)) {
    case ColumnType::Null: return std::make_shared<arrow::NullArray>(static_cast<std::int64_t>(rows));
    case ColumnType::Bool: {
      arrow::BooleanBuilder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(*v.get_if<bool>()); });
    }
    case ColumnType::Int: {
      arrow::Int64Builder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(*v.get_if<std::int64_t>()); });
    }
    case ColumnType::Float: {
      arrow::DoubleBuilder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) {
        // A mixed column reaches this point only if every integer fits a double exactly, so the
        // cast loses nothing.
        const auto* i = v.get_if<std::int64_t>();
        return b.Append(i ? static_cast<double>(*i) : *v.get_if<double>());
      });
    }
    case ColumnType::Str: {
      arrow::StringBuilder b(pool);
      // Arrow's string arrays use 32-bit offsets. A column with more text than they can address
      // fails here and is left to pyarrow.
      if (!b.ReserveData(data_bytes<std::string>(cells)).ok()) return nullptr;
      auto array = build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(*v.get_if<std::string>()); });
      // A stored text that is not UTF-8 has no Python str; pyarrow reports it as Python would.
      return array && array->ValidateFull().ok() ? array : nullptr;
    }
    case ColumnType::Bytes: {
      arrow::BinaryBuilder b(pool);
      if (!b.ReserveData(data_bytes<core::ByteString>(cells)).ok()) return nullptr;
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) {
        const auto& bytes = *v.get_if<core::ByteString>();
        // The narrowing holds because the reservation above has already refused a column whose
        // bytes exceed the 32-bit offsets.
        return b.Append(bytes.data(), static_cast<std::int32_t>(bytes.size()));
      });
    }
    case ColumnType::FloatList: {
      arrow::ListBuilder b(pool, std::make_shared<arrow::DoubleBuilder>(pool));
      // The values of the lists are not reserved in advance; their builder grows as they are
      // appended.
      return build(rows, cells, b, append_float_list);
    }
    case ColumnType::Date: {
      arrow::Date32Builder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(v.get_if<core::DateValue>()->days_); });
    }
    case ColumnType::DateTime: {
      // The stored microseconds are taken over unchanged, as a count since 1970-01-01 in UTC.
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(v.get_if<core::DateTimeValue>()->micros_); });
    }
    case ColumnType::ByPyarrow: return nullptr;
  }
  return nullptr;
}

// The 36-character text of each id (8-4-4-4-12 lower-case hex digits), written straight into the
// column's buffers: the same text as NodeId::append_to, without a string per id.
std::shared_ptr<arrow::Array> id_column(std::span<const read::ScannedNode> nodes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sixteen bytes give 32 hex digits, and four dashes make 36. Ids of another length would break
  // both the buffer and the reservation.
  constexpr std::size_t kText = 36;
  arrow::StringBuilder b(table::scan_memory_pool());
  if (!b.Reserve(static_cast<std::int64_t>(nodes.size())).ok() ||
      !b.ReserveData(static_cast<std::int64_t>(nodes.size() * kText)).ok())
    return nullptr;
  char text[kText];
  for (const auto& node : nodes) {
    const auto& bytes = node.id.bytes();
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The dashes fall before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
      // The high half of the byte comes first: 0xAF is written as "af".
      text[at++] = kHex[bytes[i] >> 4];
      text[at++] = kHex[bytes[i] & 0x0F];
    }
    // Copies the text into the reserved space, so the same buffer can serve the next id.
    b.UnsafeAppend(text, static_cast<std::int32_t>(kText));
  }
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

// The number of names and of name bytes of every label set, to size the buffers once.
std::vector<std::pair<std::int64_t, std::int64_t>> label_set_sizes(const read::LabelScanColumns& scan) {
  // Sized per label set and not per node, because nodes refer to a shared set by its index. A set
  // of "A" and "Bcd" gives the pair (2, 4).
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes(scan.label_sets.size());
  for (std::size_t s = 0; s < sizes.size(); ++s)
    for (const auto& label : scan.label_sets[s]) {
      sizes[s].first += 1;
      sizes[s].second += static_cast<std::int64_t>(label.size());
    }
  return sizes;
}

// The largest position that the 32-bit offsets of Arrow's string and list arrays can hold.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

std::shared_ptr<arrow::Array> labels_column(const read::LabelScanColumns& scan) {
  const auto sizes = label_set_sizes(scan);
  std::int64_t names = 0, bytes = 0;
  // Totals count a set once for each node using it: three nodes with a set of size (2, 4) add 6
  // names and 12 bytes.
  for (const auto& node : scan.nodes) {
    names += sizes[node.labels].first;
    bytes += sizes[node.labels].second;
  }
  // Must come before the appends, as neither `UnsafeAppend` nor the 32-bit counter `at` checks for
  // overflow.
  if (names > kMaxOffset || bytes > kMaxOffset) return nullptr;
  arrow::Int32Builder offsets(table::scan_memory_pool());
  // One offset more than there are nodes, since each list is bounded by a start and an end.
  if (!offsets.Reserve(static_cast<std::int64_t>(scan.nodes.size()) + 1).ok()) return nullptr;
  // Nodes without any label give lists of nothing, which pyarrow types as lists of null.
  std::shared_ptr<arrow::Array> values = std::make_shared<arrow::NullArray>(0);
  arrow::StringBuilder text(table::scan_memory_pool());
  if (names > 0 && (!text.Reserve(names).ok() || !text.ReserveData(bytes).ok())) return nullptr;
  std::int32_t at = 0;
  // Nodes with 2, 0 and 1 labels give the offsets 0, 2, 2, 3; the equal pair is the empty list of
  // the second node.
  offsets.UnsafeAppend(at);
  for (const auto& node : scan.nodes) {
    for (const auto& label : scan.label_sets[node.labels]) text.UnsafeAppend(label);
    at += static_cast<std::int32_t>(sizes[node.labels].first);
    offsets.UnsafeAppend(at);
  }
  // Replaces the empty null array with the label texts, which makes the result a list of strings.
  if (names > 0 && !text.Finish(&values).ok()) return nullptr;
  auto offset_array = offsets.Finish();
  if (!offset_array.ok()) return nullptr;
  auto array = arrow::ListArray::FromArrays(**offset_array, *values, table::scan_memory_pool());
  return array.ok() ? *array : nullptr;
}

// The first label of each node's set, or the empty text.
std::shared_ptr<arrow::Array> label_column(const read::LabelScanColumns& scan) {
  std::int64_t bytes = 0;
  // Returns a view into the scan's own label, so no text is copied until the append. The size pass
  // and the append pass use the same function, which keeps the reservation exact.
  auto first = [&](const read::ScannedNode& node) {
    const read::LabelSet& labels = scan.label_sets[node.labels];
    return labels.empty() ? std::string_view() : std::string_view(*labels.begin());
  };
  for (const auto& node : scan.nodes) bytes += static_cast<std::int64_t>(first(node).size());
  if (bytes > kMaxOffset) return nullptr;
  arrow::StringBuilder b(table::scan_memory_pool());
  if (!b.Reserve(static_cast<std::int64_t>(scan.nodes.size())).ok() || !b.ReserveData(bytes).ok()) return nullptr;
  for (const auto& node : scan.nodes) b.UnsafeAppend(first(node));
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

// Python ints become int64; a value past its range is left to pyarrow, which refuses it.
template <class Field>
std::shared_ptr<arrow::Array> count_column(std::span<const read::ScannedNode> nodes, Field&& field) {
  arrow::Int64Builder b(table::scan_memory_pool());
  if (!b.Reserve(static_cast<std::int64_t>(nodes.size())).ok()) return nullptr;
  for (const auto& node : nodes) {
    const std::uint64_t v = field(node);
    // Leaving in the middle is fine: the partly filled builder is discarded and the whole column
    // goes to pyarrow.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
    b.UnsafeAppend(static_cast<std::int64_t>(v));
  }
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

}  // namespace

// Returns the five fixed columns first, then one per property in the order of the scan. The caller
// has to convert every column whose array is null.
std::vector<ScanColumn> scan_columns_to_arrow(const read::LabelScanColumns& scan) {
  std::vector<ScanColumn> columns;
  // Without nodes only the five fixed columns are returned, and no property columns.
  if (scan.nodes.empty()) {
    // pyarrow types an empty column as null.
    for (auto [name, source] : {std::pair{"id", ScanColumnSource::Id}, {"label", ScanColumnSource::Label},
                                {"labels", ScanColumnSource::Labels}, {"lsn", ScanColumnSource::Lsn},
                                {"schema_version", ScanColumnSource::SchemaVersion}})
      columns.push_back({name, source, std::make_shared<arrow::NullArray>(0)});
    return columns;
  }
  const auto& nodes = scan.nodes;
  columns = {{"id", ScanColumnSource::Id, nullptr},
             {"label", ScanColumnSource::Label, nullptr},
             {"labels", ScanColumnSource::Labels, nullptr},
             {"lsn", ScanColumnSource::Lsn, nullptr},
             {"schema_version", ScanColumnSource::SchemaVersion, nullptr}};
  // Must match the number of entries just listed, because a property is found by subtracting it:
  // column 7 is `scan.properties[2]`.
  constexpr std::size_t kFixed = 5;
  // All entries are added before the tasks start. Growing the vector later would invalidate the
  // references the tasks hold into it.
  for (const auto& property : scan.properties) columns.push_back({property.name, ScanColumnSource::Property, nullptr});
  // Each column is built by one task; the columns side by side on the compute pool.
  base::parallel_for(columns.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      // Each task writes only the arrays of its own range of columns, so no lock is needed.
      auto& array = columns[c].array;
      switch (columns[c].source) {
        case ScanColumnSource::Id: array = id_column(nodes); break;
        case ScanColumnSource::Label:
          array = label_column(scan);
          break;
        case ScanColumnSource::Labels: array = labels_column(scan); break;
        case ScanColumnSource::Lsn: array = count_column(nodes, [](const read::ScannedNode& n) { return n.lsn; }); break;
        case ScanColumnSource::SchemaVersion:
          array = count_column(nodes, [](const read::ScannedNode& n) { return n.schema_version; });
          break;
        case ScanColumnSource::Property: array = property_column(nodes.size(), scan.properties[c - kFixed]); break;
      }
    }
  });
  return columns;
}

}  // namespace korvel::python
