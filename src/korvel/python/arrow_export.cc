#include "korvel/python/arrow_export.h"

#include <arrow/api.h>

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

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// What a property column becomes, judged from the kinds of its non-null values.
enum class ColumnType { Null, Bool, Int, Float, Str, Bytes, FloatList, Date, DateTime, ByPyarrow };

// The non-absent cells of one property column, as (row, value) in ascending row order. Sparse, so
// that many rarely set properties cost memory in proportion to the values present.
struct PropertyCells {
  std::string_view name;
  std::vector<std::pair<std::size_t, const PropertyValue*>> cells;
};

PropertyCells cells_of(const read::ScannedPropertyColumn& column) {
  PropertyCells out{column.name, {}};
  out.cells.reserve(column.cells.size());
  for (const auto& [row, value] : column.cells) out.cells.emplace_back(row, &value);
  return out;
}

ColumnType column_type(const PropertyCells& column) {
  std::uint32_t kinds = 0;
  bool ints_exact = true, dates_in_range = true, any_element = false;
  for (const auto& cell : column.cells) {
    const PropertyValue& v = *cell.second;
    kinds |= 1u << static_cast<unsigned>(v.kind());
    if (const auto* i = v.get_if<std::int64_t>()) ints_exact &= *i >= -kMaxExactInt && *i <= kMaxExactInt;
    if (const auto* vec = v.get_if<core::FloatVector>()) any_element |= !vec->empty();
    if (const auto* q = v.get_if<core::Int8Vector>()) any_element |= !q->codes_.empty();
    if (const auto* d = v.get_if<core::DateValue>()) dates_in_range &= day_in_range(d->days_);
    if (const auto* t = v.get_if<core::DateTimeValue>()) dates_in_range &= day_in_range(floor_div(t->micros_, kMicrosPerDay));
  }
  kinds &= ~(1u << static_cast<unsigned>(PropertyKind::Null));  // a stored Null is a None cell
  auto only = [&](std::initializer_list<PropertyKind> allowed) {
    std::uint32_t mask = 0;
    for (auto k : allowed) mask |= 1u << static_cast<unsigned>(k);
    return kinds != 0 && (kinds & ~mask) == 0;
  };
  if (kinds == 0) return ColumnType::Null;
  if (only({PropertyKind::Bool})) return ColumnType::Bool;
  if (only({PropertyKind::I64})) return ColumnType::Int;
  if (only({PropertyKind::F64})) return ColumnType::Float;
  if (only({PropertyKind::I64, PropertyKind::F64})) return ints_exact ? ColumnType::Float : ColumnType::ByPyarrow;
  if (only({PropertyKind::Str})) return ColumnType::Str;
  if (only({PropertyKind::Bytes})) return ColumnType::Bytes;
  // All vectors empty: pyarrow infers a list of nulls, left to it.
  if (only({PropertyKind::Vec, PropertyKind::VecI8})) return any_element ? ColumnType::FloatList : ColumnType::ByPyarrow;
  if (only({PropertyKind::Date})) return dates_in_range ? ColumnType::Date : ColumnType::ByPyarrow;
  if (only({PropertyKind::DateTime})) return dates_in_range ? ColumnType::DateTime : ColumnType::ByPyarrow;
  return ColumnType::ByPyarrow;
}

// Appends one cell per row: `append(builder, value)` where the row has a non-null value, null
// otherwise. Any failure of the builder leaves the column to pyarrow.
template <class Builder, class Append>
std::shared_ptr<arrow::Array> build(std::size_t rows, const PropertyCells& column, Builder& builder, Append&& append) {
  if (!builder.Reserve(static_cast<std::int64_t>(rows)).ok()) return nullptr;
  auto next = column.cells.begin();
  for (std::size_t row = 0; row < rows; ++row) {
    const PropertyValue* value = nullptr;
    if (next != column.cells.end() && next->first == row) value = (next++)->second;
    arrow::Status st = value == nullptr || value->is_null() ? builder.AppendNull() : append(builder, *value);
    if (!st.ok()) return nullptr;
  }
  auto array = builder.Finish();
  return array.ok() ? *array : nullptr;
}

arrow::Status append_float_list(arrow::ListBuilder& builder, const PropertyValue& value) {
  auto& floats = static_cast<arrow::DoubleBuilder&>(*builder.value_builder());
  ARROW_RETURN_NOT_OK(builder.Append());
  if (const auto* vec = value.get_if<core::FloatVector>()) {
    for (float f : *vec) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(f)));
  } else if (const auto* q = value.get_if<core::Int8Vector>()) {
    // Scaled in 32-bit arithmetic, as the Python value is.
    for (std::int8_t c : q->codes_) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(static_cast<float>(c) * q->scale_)));
  }
  return arrow::Status::OK();
}

std::shared_ptr<arrow::Array> property_column(std::size_t rows, const PropertyCells& cells) {
  auto* pool = arrow::default_memory_pool();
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
        const auto* i = v.get_if<std::int64_t>();
        return b.Append(i ? static_cast<double>(*i) : *v.get_if<double>());
      });
    }
    case ColumnType::Str: {
      arrow::StringBuilder b(pool);
      auto array = build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(*v.get_if<std::string>()); });
      // A stored text that is not UTF-8 has no Python str; pyarrow reports it as Python would.
      return array && array->ValidateFull().ok() ? array : nullptr;
    }
    case ColumnType::Bytes: {
      arrow::BinaryBuilder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) {
        const auto& bytes = *v.get_if<core::ByteString>();
        return b.Append(bytes.data(), static_cast<std::int32_t>(bytes.size()));
      });
    }
    case ColumnType::FloatList: {
      arrow::ListBuilder b(pool, std::make_shared<arrow::DoubleBuilder>(pool));
      return build(rows, cells, b, append_float_list);
    }
    case ColumnType::Date: {
      arrow::Date32Builder b(pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(v.get_if<core::DateValue>()->days_); });
    }
    case ColumnType::DateTime: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), pool);
      return build(rows, cells, b, [](auto& b, const PropertyValue& v) { return b.Append(v.get_if<core::DateTimeValue>()->micros_); });
    }
    case ColumnType::ByPyarrow: return nullptr;
  }
  return nullptr;
}

// `text(row, scratch)` gives the cell's text, which may live in `scratch`.
template <class Text>
std::shared_ptr<arrow::Array> string_column(std::size_t rows, Text&& text) {
  arrow::StringBuilder b;
  if (!b.Reserve(static_cast<std::int64_t>(rows)).ok()) return nullptr;
  std::string scratch;
  for (std::size_t row = 0; row < rows; ++row)
    if (!b.Append(text(row, scratch)).ok()) return nullptr;
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

// The 36-character text of each id (8-4-4-4-12 lower-case hex digits), written straight into the
// column's buffers: the same text as NodeId::append_to, without a string per id.
std::shared_ptr<arrow::Array> id_column(std::span<const read::ScannedNode> nodes) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kText = 36;
  arrow::StringBuilder b;
  if (!b.Reserve(static_cast<std::int64_t>(nodes.size())).ok() ||
      !b.ReserveData(static_cast<std::int64_t>(nodes.size() * kText)).ok())
    return nullptr;
  char text[kText];
  for (const auto& node : nodes) {
    const auto& bytes = node.id.bytes();
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
      text[at++] = kHex[bytes[i] >> 4];
      text[at++] = kHex[bytes[i] & 0x0F];
    }
    b.UnsafeAppend(text, static_cast<std::int32_t>(kText));
  }
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

std::shared_ptr<arrow::Array> labels_column(const read::LabelScanColumns& scan) {
  bool any = false;
  for (const auto& node : scan.nodes) any |= !scan.label_sets[node.labels].empty();
  // Nodes without any label give lists of nothing, which pyarrow types as lists of null.
  std::shared_ptr<arrow::ArrayBuilder> names =
      any ? std::shared_ptr<arrow::ArrayBuilder>(std::make_shared<arrow::StringBuilder>())
          : std::make_shared<arrow::NullBuilder>();
  arrow::ListBuilder b(arrow::default_memory_pool(), names);
  for (const auto& node : scan.nodes) {
    if (!b.Append().ok()) return nullptr;
    for (const auto& label : scan.label_sets[node.labels])
      if (!static_cast<arrow::StringBuilder&>(*names).Append(label).ok()) return nullptr;
  }
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

// Python ints become int64; a value past its range is left to pyarrow, which refuses it.
template <class Field>
std::shared_ptr<arrow::Array> count_column(std::span<const read::ScannedNode> nodes, Field&& field) {
  arrow::Int64Builder b;
  if (!b.Reserve(static_cast<std::int64_t>(nodes.size())).ok()) return nullptr;
  for (const auto& node : nodes) {
    const std::uint64_t v = field(node);
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
    b.UnsafeAppend(static_cast<std::int64_t>(v));
  }
  auto array = b.Finish();
  return array.ok() ? *array : nullptr;
}

}  // namespace

std::vector<ScanColumn> scan_columns_to_arrow(const read::LabelScanColumns& scan) {
  std::vector<ScanColumn> columns;
  if (scan.nodes.empty()) {
    // pyarrow types an empty column as null.
    for (auto [name, source] : {std::pair{"id", ScanColumnSource::Id}, {"label", ScanColumnSource::Label},
                                {"labels", ScanColumnSource::Labels}, {"lsn", ScanColumnSource::Lsn},
                                {"schema_version", ScanColumnSource::SchemaVersion}})
      columns.push_back({name, source, std::make_shared<arrow::NullArray>(0)});
    return columns;
  }
  const auto& nodes = scan.nodes;
  columns.push_back({"id", ScanColumnSource::Id, id_column(nodes)});
  columns.push_back({"label", ScanColumnSource::Label, string_column(nodes.size(), [&](std::size_t row, std::string&) {
                       const read::LabelSet& labels = scan.label_sets[nodes[row].labels];
                       return labels.empty() ? std::string_view() : std::string_view(*labels.begin());
                     })});
  columns.push_back({"labels", ScanColumnSource::Labels, labels_column(scan)});
  columns.push_back({"lsn", ScanColumnSource::Lsn, count_column(nodes, [](const read::ScannedNode& n) { return n.lsn; })});
  columns.push_back({"schema_version", ScanColumnSource::SchemaVersion,
                     count_column(nodes, [](const read::ScannedNode& n) { return n.schema_version; })});

  for (const auto& property : scan.properties)
    columns.push_back({property.name, ScanColumnSource::Property, property_column(nodes.size(), cells_of(property))});
  return columns;
}

}  // namespace korvel::python
