/*
 * Builds one Arrow record batch from memtable rows, one output row for each input row and in the
 * same order. build_columns makes a builder for each schema field, decodes each row's JSON record
 * and appends to every builder, so that all columns stay equally long; a PropertyColumn checks
 * each value against its declared type on the way. Properties without a column go into the
 * overflow column as a JSON object. The first value that does not fit fails the whole batch. Both
 * public overloads end in build_columns and differ in whether records are shown to an observer or
 * collected.
 */
#include "korvel/table/node_columns.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"
#include "korvel/table/node_schema.h"

namespace korvel::table {
namespace {

using core::DataTypeKind;
using core::PropertyValue;
using core::StorageError;

template <class T>
using Result = core::StorageResult<T>;

std::unexpected<StorageError> invariant(std::string message) {
  return std::unexpected(StorageError::invariant(std::move(message)));
}

// Shortest round-trip digits in positional notation, no exponent: 1e39 prints as a 1 and 39 zeros.
std::string plain_decimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // std::stoi accepts the sign that to_chars writes, as in the +39 of 1e+39.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string out;
  // The sign goes out first, so that only digits and the point are left to split.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // 12.5 is 1.25e+01: the digits are 125 and the point falls after 2 of them.
  const long point = exponent + 1;  // digits before the decimal point
  const auto n = static_cast<long>(digits.size());
  // No fraction remains: 1e39 has one digit and point 40, so 39 zeros are added.
  if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    // The value is below one: 0.00125 is 1.25e-03, so point is -2 and two zeros go between "0."
    // and 125.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

// Smallest magnitude whose nearest binary32 is infinite: FLT_MAX plus half an ulp (ties go to
// the even neighbour, which is infinity).
constexpr double kFloat32Overflow = 0x1.ffffffp127;

void append_le_f32(std::vector<std::uint8_t>& out, float v) {
  // Shifting the bit pattern gives little-endian bytes on any host.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::string json_of(const PropertyValue& value) {
  std::string out;
  out.reserve(128);
  core::property_value_to_json(value, out);
  return out;
}

// One typed property column: checks each value against the declared type and appends it.
class PropertyColumn {
 public:
  // The column keeps a reference to the definition and a pointer to the builder; both must outlive
  // it, and the builder remains the caller's.
  PropertyColumn(const core::PropertyDefRepr& def, arrow::ArrayBuilder* builder)
      : def_(def), builder_(builder) {}

  Result<void> append_null() {
    if (auto st = builder_->AppendNull(); !st.ok()) return append_failed(st);
    return {};
  }

  // Each case tries the variants its type accepts; one that matches none breaks out to the
  // mismatch error at the end. Null is expected to have gone to append_null instead, since most
  // cases would refuse it here.
  Result<void> append(const PropertyValue& value) {
    const std::string& name = def_.name_;
    const auto& v = value.value();
    switch (def_.data_type_.kind_) {
      case DataTypeKind::Bool:
        if (auto* b = std::get_if<bool>(&v)) return done(as<arrow::BooleanBuilder>().Append(*b));
        break;
      case DataTypeKind::Int32:
        if (auto* i = std::get_if<std::int64_t>(&v)) {
          // The range is tested before the cast, which would otherwise silently store another
          // number: 2147483648 would become -2147483648.
          if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
            return invariant(fmt::format("property '{}' i64={} does not fit Int32", name, *i));
          return done(as<arrow::Int32Builder>().Append(static_cast<std::int32_t>(*i)));
        }
        break;
      case DataTypeKind::Int64:
        if (auto* i = std::get_if<std::int64_t>(&v)) return done(as<arrow::Int64Builder>().Append(*i));
        break;
      case DataTypeKind::Float32:
        if (auto* d = std::get_if<double>(&v)) {
          float f;
          // From this magnitude on, rounding to the nearest float would give infinity, so a finite
          // value would not stay finite. Infinities and NaN that are already in the input pass on
          // to the cast.
          if (std::isfinite(*d) && std::fabs(*d) >= kFloat32Overflow)
            return invariant(fmt::format("property '{}' f64={} overflows Float32", name, plain_decimal(*d)));
          // Between the largest float and the overflow bound, the nearest float is the largest
          // one. It is set directly, with the sign of the value, because the source lies outside
          // the finite range of float.
          if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max())
            f = std::copysign(std::numeric_limits<float>::max(), static_cast<float>(std::signbit(*d) ? -1 : 1));
          else
            f = static_cast<float>(*d);
          return done(as<arrow::FloatBuilder>().Append(f));
        }
        break;
      case DataTypeKind::Float64:
        if (auto* d = std::get_if<double>(&v)) return done(as<arrow::DoubleBuilder>().Append(*d));
        break;
      case DataTypeKind::Utf8:
        if (auto* s = std::get_if<std::string>(&v)) return done(as<arrow::StringBuilder>().Append(*s));
        break;
      case DataTypeKind::LargeUtf8:
        if (auto* s = std::get_if<std::string>(&v)) return done(as<arrow::LargeStringBuilder>().Append(*s));
        break;
      case DataTypeKind::Binary:
        if (auto* b = std::get_if<core::ByteString>(&v)) {
          // The builder takes a 32-bit length, so a larger size must be refused before the cast
          // narrows it.
          if (b->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return append_failed(arrow::Status::CapacityError("value of ", b->size(), " bytes"));
          return done(as<arrow::BinaryBuilder>().Append(b->data(), static_cast<std::int32_t>(b->size())));
        }
        break;
      case DataTypeKind::Date32:
        if (auto* d = std::get_if<core::DateValue>(&v)) return done(as<arrow::Date32Builder>().Append(d->days_));
        // A plain integer is taken as the day count itself, once it fits 32 bits.
        if (auto* i = std::get_if<std::int64_t>(&v)) {
          if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
            return invariant(fmt::format("property '{}' date i64={} does not fit i32", name, *i));
          return done(as<arrow::Date32Builder>().Append(static_cast<std::int32_t>(*i)));
        }
        break;
      case DataTypeKind::TimestampMicrosUtc:
        if (auto* t = std::get_if<core::DateTimeValue>(&v)) return done(as<arrow::TimestampBuilder>().Append(t->micros_));
        // A plain integer is stored unchanged as microseconds.
        if (auto* i = std::get_if<std::int64_t>(&v)) return done(as<arrow::TimestampBuilder>().Append(*i));
        break;
      case DataTypeKind::FloatVector:
        if (auto* vec = std::get_if<core::FloatVector>(&v)) {
          // A fixed-size list has no offsets: row i starts at item i times the dimension. One
          // vector of another length would shift every row after it.
          if (vec->size() != def_.data_type_.dim_)
            return invariant(fmt::format("property '{}' float vector dim={} != declared {}", name, vec->size(),
                                         def_.data_type_.dim_));
          auto& list = as<arrow::FixedSizeListBuilder>();
          // Append opens the list slot and the items follow in the child builder; both are needed
          // for each vector to keep the two in step.
          if (auto st = list.Append(); !st.ok()) return append_failed(st);
          auto& items = static_cast<arrow::FloatBuilder&>(*list.value_builder());
          return done(items.AppendValues(vec->data(), static_cast<std::int64_t>(vec->size())));
        }
        break;
      case DataTypeKind::Int8Vector:
        if (auto* q = std::get_if<core::Int8Vector>(&v)) {
          if (q->codes_.size() != def_.data_type_.dim_)
            return invariant(fmt::format("property '{}' int8 vector dim={} != declared {}", name, q->codes_.size(),
                                         def_.data_type_.dim_));
          // The cell is the scale as four bytes, then one byte for each code: dimension 3 gives 7
          // bytes.
          std::vector<std::uint8_t> cell;
          cell.reserve(q->codes_.size() + 4);
          append_le_f32(cell, q->scale_);
          for (std::int8_t c : q->codes_) cell.push_back(static_cast<std::uint8_t>(c));
          return append_int8_cell(cell);
        }
        // A float vector is also accepted in an int8 column and is quantised here, with a scale of
        // its own.
        if (auto* vec = std::get_if<core::FloatVector>(&v)) {
          if (vec->size() != def_.data_type_.dim_)
            return invariant(fmt::format("property '{}' vector dim={} != declared int8 vector {}", name, vec->size(),
                                         def_.data_type_.dim_));
          return append_int8_cell(quantise_int8_cell(*vec));
        }
        break;
      case DataTypeKind::Json: {
        // Any variant can be written as JSON, so this case has no type mismatch.
        const std::string text = json_of(value);
        return done(as<arrow::StringBuilder>().Append(text));
      }
    }
    return invariant(fmt::format("property '{}' value {} does not match declared type {}", name, value.debug(),
                                 core::data_type_kind_name(def_.data_type_.kind_)));
  }

 private:
  template <class B>
  B& as() {
    // The cast is unchecked: the schema must give the column the Arrow type that the declared
    // kind's case in append names.
    return static_cast<B&>(*builder_);
  }

  Result<void> append_int8_cell(const std::vector<std::uint8_t>& cell) {
    auto& fixed = as<arrow::FixedSizeBinaryBuilder>();
    // Append takes a bare pointer and reads byte_width() bytes from it, so a shorter cell would be
    // read past its end.
    if (static_cast<std::int64_t>(cell.size()) != fixed.byte_width())
      return invariant(fmt::format("int8 vector append for '{}': {}", def_.name_,
                                   fmt::format("cell of {} bytes in a column of width {}", cell.size(),
                                               fixed.byte_width())));
    if (auto st = fixed.Append(cell.data()); !st.ok())
      return invariant(fmt::format("int8 vector append for '{}': {}", def_.name_, st.ToString()));
    return {};
  }

  Result<void> done(const arrow::Status& st) {
    if (!st.ok()) return append_failed(st);
    return {};
  }

  // Builder refusals are capacity limits (more than 2^31 - 1 bytes in one batch column).
  Result<void> append_failed(const arrow::Status& st) {
    return invariant(fmt::format("column '{}' append: {}", property_column_name(def_.name_), st.ToString()));
  }

  const core::PropertyDefRepr& def_;
  arrow::ArrayBuilder* builder_;
};

// Borrowed pointers to the builders of the fixed columns. label_items is the child of labels: a
// row opens a list there and appends its label ids here.
struct EngineBuilders {
  arrow::FixedSizeBinaryBuilder* node_id;
  arrow::BooleanBuilder* tombstone;
  arrow::UInt64Builder* lsn;
  arrow::ListBuilder* labels;
  arrow::UInt32Builder* label_items;
  arrow::StringBuilder* overflow;
  arrow::UInt64Builder* schema_version;
};

std::int64_t reserve_bytes(std::size_t rows, std::size_t per_row) {
  // For 10 rows of 32 bytes this is 320; for no rows it is still one row's worth, never zero.
  return static_cast<std::int64_t>(std::max<std::size_t>(rows * per_row, per_row));
}

arrow::Status reserve(arrow::ArrayBuilder& builder, const core::DataType& type, std::size_t rows) {
  // This reserves row slots only. The switch adds room for string and binary data, by a guess per
  // row that the builders may outgrow, and for vector items, whose number is known exactly.
  ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<std::int64_t>(rows)));
  switch (type.kind_) {
    case DataTypeKind::Utf8: return static_cast<arrow::StringBuilder&>(builder).ReserveData(reserve_bytes(rows, 32));
    case DataTypeKind::Json: return static_cast<arrow::StringBuilder&>(builder).ReserveData(reserve_bytes(rows, 64));
    case DataTypeKind::LargeUtf8:
      return static_cast<arrow::LargeStringBuilder&>(builder).ReserveData(reserve_bytes(rows, 32));
    case DataTypeKind::Binary: return static_cast<arrow::BinaryBuilder&>(builder).ReserveData(reserve_bytes(rows, 32));
    case DataTypeKind::FloatVector:
      return static_cast<arrow::FixedSizeListBuilder&>(builder).value_builder()->Reserve(
          static_cast<std::int64_t>(rows) * type.dim_);
    default: return arrow::Status::OK();
  }
}

}  // namespace

// Scales the values so that the largest finite magnitude maps to 127. For {127, -63.5, 10.2} the
// scale is 1 and the codes are 127, -64 and 10; a reader multiplies a code by the scale to get the
// value back approximately.
std::vector<std::uint8_t> quantise_int8_cell(std::span<const float> values) {
  float max = 0.0f;
  // Infinities and NaN are left out of the maximum, where they would ruin the scale for all other
  // values; their own code is 0.
  for (float x : values)
    if (std::isfinite(x)) max = std::max(max, std::fabs(x));
  std::vector<std::uint8_t> cell;
  cell.reserve(values.size() + 4);
  // An empty vector, or one without a finite nonzero value, gets scale 0 and only zero codes.
  const float scale = max == 0.0f ? 0.0f : max / 127.0f;
  append_le_f32(cell, scale);
  for (float x : values) {
    std::int8_t code = 0;
    // The scale is tested and not the maximum, because dividing a tiny subnormal maximum by 127
    // can itself give zero.
    if (scale != 0.0f && std::isfinite(x)) {
      const float q = std::round(x / scale);  // float roundf: halfway cases away from zero
      // Rounding in a subnormal scale can push the quotient well past 127. The clamp keeps the
      // cast in range and the codes symmetric, so -128 does not occur.
      code = static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
    }
    cell.push_back(static_cast<std::uint8_t>(code));
  }
  return cell;
}

namespace {

// Each decoded record is shown to `observe` if set, then moved into `records` if set.
core::StorageResult<std::shared_ptr<arrow::RecordBatch>> build_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const MemtableNodeRow> rows, const NodeRecordObserver* observe,
    std::vector<core::NodeWriteRecord>* records) {
  const std::size_t n = rows.size();
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  builders.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) {
    auto made = arrow::MakeBuilder(field->type());
    if (!made.ok()) return invariant(fmt::format("node batch build: {}", made.status().ToString()));
    builders.push_back(std::move(made).ValueUnsafe());
  }
  // Four fixed columns precede the properties and two follow them. With 3 properties there are 9
  // columns, overflow at index 7 and schema version at 8. The fixed indexes below rely on this
  // check.
  if (builders.size() != properties.size() + 6)
    return invariant(fmt::format("node batch build: schema has {} columns for {} properties", builders.size(),
                                 properties.size()));

  const std::size_t first_property = 4;
  const std::size_t overflow_at = first_property + properties.size();
  // These casts are unchecked and rest on the schema's column order: node id, tombstone, lsn,
  // labels, then the properties, overflow and schema version.
  EngineBuilders engine{
      static_cast<arrow::FixedSizeBinaryBuilder*>(builders[0].get()),
      static_cast<arrow::BooleanBuilder*>(builders[1].get()),
      static_cast<arrow::UInt64Builder*>(builders[2].get()),
      static_cast<arrow::ListBuilder*>(builders[3].get()),
      static_cast<arrow::UInt32Builder*>(static_cast<arrow::ListBuilder*>(builders[3].get())->value_builder()),
      static_cast<arrow::StringBuilder*>(builders[overflow_at].get()),
      static_cast<arrow::UInt64Builder*>(builders[overflow_at + 1].get()),
  };
  std::vector<PropertyColumn> columns;
  columns.reserve(properties.size());
  for (std::size_t p = 0; p < properties.size(); ++p)
    columns.emplace_back(properties[p], builders[first_property + p].get());

  {
    arrow::Status st = arrow::Status::OK();
    // Each step runs only while the status is good, so the first failure is the one reported.
    for (std::size_t i = 0; i < 4 && st.ok(); ++i) st = builders[i]->Reserve(static_cast<std::int64_t>(n));
    // The number of labels is not known before decoding; 1024 is a starting capacity and the
    // builder grows beyond it.
    if (st.ok()) st = engine.label_items->Reserve(1024);
    if (st.ok()) st = engine.overflow->Reserve(static_cast<std::int64_t>(n));
    if (st.ok()) st = engine.overflow->ReserveData(reserve_bytes(n, 32));
    if (st.ok()) st = engine.schema_version->Reserve(static_cast<std::int64_t>(n));
    for (std::size_t p = 0; p < properties.size() && st.ok(); ++p)
      st = reserve(*builders[first_property + p], properties[p].data_type_, n);
    if (!st.ok()) return invariant(fmt::format("node batch build: {}", st.ToString()));
  }

  auto engine_failed = [](std::string_view column, const arrow::Status& st) {
    return invariant(fmt::format("column '{}' append: {}", column, st.ToString()));
  };
  // New records are added after those already in the vector, so its present size counts too.
  if (records) records->reserve(records->size() + n);
  std::string overflow_text;
  for (const MemtableNodeRow& row : rows) {
    if (auto st = engine.node_id->Append(row.node_id_.bytes().data()); !st.ok())
      return invariant(fmt::format("node_id append: {}", st.ToString()));

    // A row without an upsert payload is a deletion. It still fills a slot in every column, with
    // an empty label list, nulls and schema version 0, because a column left out would be one row
    // short.
    if (!row.upsert_) {
      arrow::Status st = engine.tombstone->Append(true);
      if (st.ok()) st = engine.lsn->Append(row.lsn_);
      if (st.ok()) st = engine.labels->Append();
      for (auto& column : columns) KORVEL_TRY(column.append_null());
      if (st.ok()) st = engine.overflow->AppendNull();
      if (st.ok()) st = engine.schema_version->Append(0);
      if (!st.ok()) return engine_failed("tombstone row", st);
      continue;
    }

    auto record = core::NodeWriteRecord::from_json(row.upsert_->view());
    // A record that cannot be decoded ends the build with the decoder's own error.
    if (!record) return std::unexpected(StorageError(std::move(record).error()));
    // The observer runs before the values are checked against their columns. If the batch fails
    // later, it has already seen this record and the ones before it.
    if (observe && *observe) (*observe)(row, *record);

    arrow::Status st = engine.tombstone->Append(false);
    if (st.ok()) st = engine.lsn->Append(row.lsn_);
    if (st.ok()) st = engine.labels->Append();
    // The list slot is already open, so a record without labels simply leaves it empty.
    if (st.ok() && !record->labels_.empty())
      st = engine.label_items->AppendValues(record->labels_.data(), static_cast<std::int64_t>(record->labels_.size()));
    if (!st.ok()) return engine_failed(kLabelsColumn, st);

    const core::PropertyMap& props = record->properties_;
    for (std::size_t p = 0; p < properties.size(); ++p) {
      auto it = props.find(properties[p].name_);
      // A missing property and a stored Null look the same in a declared column.
      if (it == props.end() || it->second.is_null()) {
        KORVEL_TRY(columns[p].append_null());
      } else {
        KORVEL_TRY(columns[p].append(it->second));
      }
    }

    // Every property without a column of its own, in name order, Null values included.
    overflow_text.clear();
    core::JsonWriter json(overflow_text);
    bool any = false;
    for (const auto& [name, value] : props) {
      bool declared = false;
      for (const auto& def : properties)
        if (def.name_ == name) {
          declared = true;
          break;
        }
      if (declared) continue;
      // The object is opened at the first undeclared property, so a row without one gets a null
      // and not an empty object. With only age declared, a record holding age and nick yields an
      // object with nick alone.
      if (!any) json.begin_object();
      any = true;
      json.key(name);
      json.raw_value(json_of(value));
    }
    if (any) {
      json.end_object();
      st = engine.overflow->Append(overflow_text);
    } else {
      st = engine.overflow->AppendNull();
    }
    if (st.ok()) st = engine.schema_version->Append(record->schema_version_);
    if (!st.ok()) return engine_failed(kOverflowColumn, st);
    // props refers into the record, so the move has to wait until the last use. Deletions never
    // get here: the collected records can be fewer than the batch's rows.
    if (records) records->push_back(std::move(*record));
  }

  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(builders.size());
  for (std::size_t i = 0; i < builders.size(); ++i) {
    std::shared_ptr<arrow::Array> array;
    if (auto st = builders[i]->Finish(&array); !st.ok())
      return invariant(fmt::format("node batch build: {}", st.ToString()));
    // The batch is made under the caller's schema, so each finished array must have exactly the
    // type its field states.
    if (!array->type()->Equals(*schema->field(static_cast<int>(i))->type()))
      return invariant(fmt::format("node batch build: column {} built as {}, schema says {}",
                                   schema->field(static_cast<int>(i))->name(), array->type()->ToString(),
                                   schema->field(static_cast<int>(i))->type()->ToString()));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(n), std::move(arrays));
  // Validation would catch a column whose length differs from the row count before the batch is
  // handed out.
  if (auto st = batch->Validate(); !st.ok()) return invariant(fmt::format("node batch build: {}", st.ToString()));
  return batch;
}

}  // namespace

core::StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const MemtableNodeRow> rows, const NodeRecordObserver& observe) {
  // An empty observer is allowed; build_columns tests it before the call.
  return build_columns(schema, properties, rows, &observe, nullptr);
}

core::StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const core::PropertyDefRepr> properties,
    std::span<const MemtableNodeRow> rows, std::vector<core::NodeWriteRecord>& records) {
  // Records are appended as rows are built, so after a failure the vector holds those of the rows
  // completed before it.
  return build_columns(schema, properties, rows, nullptr, &records);
}

}  // namespace korvel::table
