// Arrow types named the way the load messages show them (CamelCase kinds, units spelled out).
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "korvel/storage/parquet_load_input.h"

namespace korvel::storage {
namespace {

// Each Arrow time unit has a case; the return after the switch only serves a value outside the
// enum.
const char* unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

// Joins the children as "name: type" pairs, so a struct of an Int32 `a` and a Utf8 `b` gives "a:
// Int32, b: Utf8", and one without fields gives an empty string. It and arrow_type_name call each
// other, which is how nested structs are spelled out to any depth.
std::string child_list(const arrow::DataType& type) {
  std::string out;
  for (int i = 0; i < type.num_fields(); ++i) {
    if (i > 0) out += ", ";
    out += type.field(i)->name() + ": " + arrow_type_name(*type.field(i)->type());
  }
  return out;
}

}  // namespace

// Builds the name from the type id, recursing into element types, so a list of 3-float vectors
// reads "List(FixedSizeList(Float32, 3))". Each cast below relies on the id of its case having
// settled the concrete class.
std::string arrow_type_name(const arrow::DataType& type) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA: return "Null";
    case T::BOOL: return "Boolean";
    case T::INT8: return "Int8";
    case T::INT16: return "Int16";
    case T::INT32: return "Int32";
    case T::INT64: return "Int64";
    case T::UINT8: return "UInt8";
    case T::UINT16: return "UInt16";
    case T::UINT32: return "UInt32";
    case T::UINT64: return "UInt64";
    case T::HALF_FLOAT: return "Float16";
    case T::FLOAT: return "Float32";
    case T::DOUBLE: return "Float64";
    case T::STRING: return "Utf8";
    case T::LARGE_STRING: return "LargeUtf8";
    case T::STRING_VIEW: return "Utf8View";
    case T::BINARY: return "Binary";
    case T::LARGE_BINARY: return "LargeBinary";
    case T::BINARY_VIEW: return "BinaryView";
    case T::FIXED_SIZE_BINARY:
      return fmt::format("FixedSizeBinary({})", static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case T::DATE32: return "Date32";
    case T::DATE64: return "Date64";
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // An empty time zone is how Arrow marks a timestamp without one. A microsecond column in UTC
      // reads `Timestamp(Microsecond, Some("UTC"))`.
      const std::string zone = ts.timezone().empty() ? "None" : fmt::format("Some(\"{}\")", ts.timezone());
      return fmt::format("Timestamp({}, {})", unit_name(ts.unit()), zone);
    }
    case T::TIME32: return fmt::format("Time32({})", unit_name(static_cast<const arrow::Time32Type&>(type).unit()));
    case T::TIME64: return fmt::format("Time64({})", unit_name(static_cast<const arrow::Time64Type&>(type).unit()));
    case T::DURATION:
      return fmt::format("Duration({})", unit_name(static_cast<const arrow::DurationType&>(type).unit()));
    case T::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case T::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case T::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128:
    // One case serves the four widths because the width is read from the type: 128 bits with
    // precision 10 and scale 2 gives "Decimal128(10, 2)".
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return fmt::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    // A list type has a single child field, its element; only that field's type is shown, not its
    // name or nullability.
    case T::LIST: return fmt::format("List({})", arrow_type_name(*type.field(0)->type()));
    case T::LARGE_LIST: return fmt::format("LargeList({})", arrow_type_name(*type.field(0)->type()));
    case T::LIST_VIEW: return fmt::format("ListView({})", arrow_type_name(*type.field(0)->type()));
    case T::LARGE_LIST_VIEW: return fmt::format("LargeListView({})", arrow_type_name(*type.field(0)->type()));
    case T::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(type);
      return fmt::format("FixedSizeList({}, {})", arrow_type_name(*l.value_type()), l.list_size());
    }
    case T::STRUCT: return fmt::format("Struct({})", child_list(type));
    case T::SPARSE_UNION:
    // Sparse and dense unions read the same, and their type codes are left out.
    case T::DENSE_UNION: return fmt::format("Union({})", child_list(type));
    case T::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      return fmt::format("Map({}, {})", arrow_type_name(*m.key_type()), arrow_type_name(*m.item_type()));
    }
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      // The index type comes first: strings encoded with Int32 indices read "Dictionary(Int32,
      // Utf8)".
      return fmt::format("Dictionary({}, {})", arrow_type_name(*d.index_type()), arrow_type_name(*d.value_type()));
    }
    case T::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(type);
      return fmt::format("RunEndEncoded({}, {})", arrow_type_name(*r.run_end_type()), arrow_type_name(*r.value_type()));
    }
    // Shows the registered extension name alone, not the storage type beneath it. Cell binding
    // does not unwrap extensions either, so a non-null cell of such a property column is refused
    // under this name.
    case T::EXTENSION: return fmt::format("Extension({})", static_cast<const arrow::ExtensionType&>(type).extension_name());
    // A type without a case above still gets a name in the message, though in Arrow's own spelling
    // rather than the CamelCase used here.
    default: return type.ToString();
  }
}

}  // namespace korvel::storage
