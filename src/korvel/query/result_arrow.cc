#include "korvel/query/result_arrow.h"

#include <arrow/api.h>

#include <bit>
#include <string>
#include <vector>

#include "korvel/query/result_value_text.h"

namespace korvel::query {
namespace {

using core::RuntimeKind;
using core::RuntimeValue;

// Python's date and datetime cover years 1 to 9999: days from 1970-01-01 to 0001-01-01 and 9999-12-31.
constexpr std::int64_t kFirstDay = -719162;
constexpr std::int64_t kLastDay = 2932896;
constexpr std::int64_t kMicrosPerDay = 86400000000LL;
// pyarrow puts an int into a float column only when the double holds it exactly.
constexpr std::int64_t kMaxExactInt = std::int64_t{1} << 53;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
bool day_in_range(std::int64_t days) { return days >= kFirstDay && days <= kLastDay; }

// What a set of values becomes. FloatList covers vectors, which Python sees as lists of floats;
// Text is the column of values that no one Arrow type holds, each as its text.
enum class Type { Null, Bool, Int, Float, Str, Bytes, Date, DateTime, FloatList, List, Text, ByPyarrow };

// The kinds met among some values (nulls left out), with what decides the edge cases.
struct Kinds {
  std::uint32_t mask = 0;
  bool ints_exact = true, dates_in_range = true, any_vector_element = false;

  void add(const RuntimeValue& v) {
    if (v.is_null()) return;
    mask |= 1u << static_cast<unsigned>(v.kind());
    if (const auto* i = v.get_if<std::int64_t>()) ints_exact &= *i >= -kMaxExactInt && *i <= kMaxExactInt;
    if (const auto* d = v.get_if<core::DateValue>()) dates_in_range &= day_in_range(d->days_);
    if (const auto* t = v.get_if<core::DateTimeValue>()) dates_in_range &= day_in_range(floor_div(t->micros_, kMicrosPerDay));
    if (const auto* f = v.get_if<core::FloatVector>()) any_vector_element |= !f->empty();
    if (const auto* q = v.get_if<core::Int8Vector>()) any_vector_element |= !q->codes_.empty();
  }
  bool only(std::initializer_list<RuntimeKind> allowed) const {
    std::uint32_t m = 0;
    for (auto k : allowed) m |= 1u << static_cast<unsigned>(k);
    return mask != 0 && (mask & ~m) == 0;
  }
  // Values of several kinds with no one Arrow type: pyarrow would refuse them, or take them in a
  // way that loses what they are (a date beside a datetime loses the time, an integer beside a
  // date becomes a date). Integers beside floats a double holds exactly are floats, vectors of
  // both element types lists of floats, and texts beside byte strings binary (a text as its UTF-8
  // bytes), as pyarrow makes them.
  bool mixed() const {
    if (std::popcount(mask) < 2) return false;
    if (only({RuntimeKind::Integer, RuntimeKind::Float})) return !ints_exact;
    return !only({RuntimeKind::Vector, RuntimeKind::Vector8}) && !only({RuntimeKind::String, RuntimeKind::Bytes});
  }
  // Lists are judged by the caller, from their elements.
  Type scalar_type() const {
    if (mask == 0) return Type::Null;
    if (mixed()) return Type::Text;
    if (only({RuntimeKind::Bool})) return Type::Bool;
    if (only({RuntimeKind::Integer})) return Type::Int;
    if (only({RuntimeKind::Float})) return Type::Float;
    if (only({RuntimeKind::Integer, RuntimeKind::Float})) return Type::Float;
    if (only({RuntimeKind::String})) return Type::Str;
    if (only({RuntimeKind::Bytes})) return Type::Bytes;
    if (only({RuntimeKind::Date})) return dates_in_range ? Type::Date : Type::ByPyarrow;
    if (only({RuntimeKind::DateTime})) return dates_in_range ? Type::DateTime : Type::ByPyarrow;
    // Vectors that are all empty make lists of null: left to pyarrow.
    if (only({RuntimeKind::Vector, RuntimeKind::Vector8})) return any_vector_element ? Type::FloatList : Type::ByPyarrow;
    return Type::ByPyarrow;
  }
};

std::shared_ptr<arrow::ArrayBuilder> scalar_builder(Type type) {
  auto* pool = arrow::default_memory_pool();
  switch (type) {
    case Type::Bool: return std::make_shared<arrow::BooleanBuilder>(pool);
    case Type::Int: return std::make_shared<arrow::Int64Builder>(pool);
    case Type::Float: return std::make_shared<arrow::DoubleBuilder>(pool);
    case Type::Str: return std::make_shared<arrow::StringBuilder>(pool);
    case Type::Bytes: return std::make_shared<arrow::BinaryBuilder>(pool);
    case Type::Date: return std::make_shared<arrow::Date32Builder>(pool);
    case Type::DateTime:
      return std::make_shared<arrow::TimestampBuilder>(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), pool);
    case Type::FloatList: return std::make_shared<arrow::ListBuilder>(pool, std::make_shared<arrow::DoubleBuilder>(pool));
    case Type::Text: return std::make_shared<arrow::StringBuilder>(pool);
    default: return nullptr;
  }
}

// Appends one non-null value of a kind `type` admits.
arrow::Status append_scalar(arrow::ArrayBuilder& builder, Type type, const RuntimeValue& v) {
  switch (type) {
    case Type::Bool: return static_cast<arrow::BooleanBuilder&>(builder).Append(*v.get_if<bool>());
    case Type::Int: return static_cast<arrow::Int64Builder&>(builder).Append(*v.get_if<std::int64_t>());
    case Type::Float: {
      const auto* i = v.get_if<std::int64_t>();
      return static_cast<arrow::DoubleBuilder&>(builder).Append(i ? static_cast<double>(*i) : *v.get_if<double>());
    }
    case Type::Str: return static_cast<arrow::StringBuilder&>(builder).Append(*v.get_if<std::string>());
    case Type::Bytes: {
      const auto& b = *v.get_if<core::ByteString>();
      return static_cast<arrow::BinaryBuilder&>(builder).Append(b.data(), static_cast<std::int64_t>(b.size()));
    }
    case Type::Date: return static_cast<arrow::Date32Builder&>(builder).Append(v.get_if<core::DateValue>()->days_);
    case Type::DateTime:
      return static_cast<arrow::TimestampBuilder&>(builder).Append(v.get_if<core::DateTimeValue>()->micros_);
    case Type::FloatList: {
      auto& list = static_cast<arrow::ListBuilder&>(builder);
      auto& floats = static_cast<arrow::DoubleBuilder&>(*list.value_builder());
      ARROW_RETURN_NOT_OK(list.Append());
      if (const auto* f = v.get_if<core::FloatVector>()) {
        for (float x : *f) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(x)));
      } else if (const auto* q = v.get_if<core::Int8Vector>()) {
        // Scaled in 32-bit arithmetic, as the Python value is.
        for (std::int8_t c : q->codes_) ARROW_RETURN_NOT_OK(floats.Append(static_cast<double>(static_cast<float>(c) * q->scale_)));
      }
      return arrow::Status::OK();
    }
    case Type::Text: {
      std::string text;
      append_result_value_text(text, v);
      return static_cast<arrow::StringBuilder&>(builder).Append(text);
    }
    default: return arrow::Status::Invalid("not a scalar column");
  }
}

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder, Type type) {
  auto array = builder.Finish();
  if (!array.ok()) return nullptr;
  // A text that is not UTF-8 has no Python str: left to the Python conversion, which reports it.
  if ((type == Type::Str || type == Type::List || type == Type::Text) && !(*array)->ValidateFull().ok()) return nullptr;
  return *array;
}

// The cells of a column, a row that does not bind it giving a null.
std::vector<const RuntimeValue*> column_cells(std::span<const core::Row> rows, std::string_view column) {
  std::vector<const RuntimeValue*> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = row.find(column);
    cells.push_back(it == row.end() || it->second.is_null() ? nullptr : &it->second);
  }
  return cells;
}

std::shared_ptr<arrow::Array> build_scalar_column(std::span<const RuntimeValue* const> cells, Type type) {
  auto builder = scalar_builder(type);
  if (builder == nullptr || !builder->Reserve(static_cast<std::int64_t>(cells.size())).ok()) return nullptr;
  for (const auto* v : cells) {
    const arrow::Status st = v == nullptr ? builder->AppendNull() : append_scalar(*builder, type, *v);
    if (!st.ok()) return nullptr;
  }
  return finish(*builder, type);
}

}  // namespace

std::shared_ptr<arrow::Array> result_column_to_arrow(std::span<const core::Row> rows, std::string_view column) {
  const std::vector<const RuntimeValue*> cells = column_cells(rows, column);
  Kinds kinds;
  for (const auto* v : cells)
    if (v != nullptr) kinds.add(*v);
  const auto n = static_cast<std::int64_t>(cells.size());
  const Type type = kinds.scalar_type();
  if (type == Type::Null) return std::make_shared<arrow::NullArray>(n);
  if (type == Type::Text) return build_scalar_column(cells, Type::Text);

  if (kinds.only({RuntimeKind::List})) {
    // Lists of scalars of one type; their elements decide the value type.
    Kinds elements;
    for (const auto* v : cells)
      if (v != nullptr)
        for (const auto& e : *v->get_if<core::RuntimeList>()) elements.add(e);
    const Type element_type = elements.scalar_type();
    // Elements of several kinds: no list type holds them.
    if (element_type == Type::Text) return build_scalar_column(cells, Type::Text);
    if (element_type == Type::Null || element_type == Type::ByPyarrow || element_type == Type::FloatList) return nullptr;
    arrow::ListBuilder builder(arrow::default_memory_pool(), scalar_builder(element_type));
    auto& values = *builder.value_builder();
    if (!builder.Reserve(n).ok()) return nullptr;
    for (const auto* v : cells) {
      if (v == nullptr) {
        if (!builder.AppendNull().ok()) return nullptr;
        continue;
      }
      if (!builder.Append().ok()) return nullptr;
      for (const auto& e : *v->get_if<core::RuntimeList>()) {
        const arrow::Status st = e.is_null() ? values.AppendNull() : append_scalar(values, element_type, e);
        if (!st.ok()) return nullptr;
      }
    }
    return finish(builder, Type::List);
  }
  return build_scalar_column(cells, type);
}

std::shared_ptr<arrow::Array> result_column_to_text(std::span<const core::Row> rows, std::string_view column) {
  return build_scalar_column(column_cells(rows, column), Type::Text);
}

}  // namespace korvel::query
