/*
 * Converts one bound of a column chunk's min/max statistics into a scalar of the property's
 * declared type. The physical type stored in the statistics picks the typed class to read through,
 * and the declared type then picks the scalar to build. A pair without a matching case falls
 * through to one absent result at the end.
 */
#include "korvel/table/parquet_stats.h"

#include <parquet/statistics.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/utf8.h"

namespace korvel::table {
namespace {

using core::DataTypeKind;
using core::StatScalar;

// The cast is unchecked, so callers must first match TypedStats to the statistics' physical type,
// as the switch below does.
template <class TypedStats>
auto bound_of(const parquet::Statistics& statistics, StatBound bound) {
  const auto& typed = static_cast<const TypedStats&>(statistics);
  return bound == StatBound::Min ? typed.min() : typed.max();
}

}  // namespace

std::optional<StatScalar> stat_scalar_from_parquet(const parquet::Statistics& statistics,
                                                   const core::DataType& data_type, StatBound bound) {
  if (!statistics.HasMinMax()) return std::nullopt;
  const DataTypeKind kind = data_type.kind_;
  switch (statistics.physical_type()) {
    case parquet::Type::BOOLEAN:
      if (kind == DataTypeKind::Bool) return StatScalar::boolean(bound_of<parquet::BoolStatistics>(statistics, bound));
      break;
    case parquet::Type::INT32: {
      // Two declared types share this physical type and differ only in the scalar built: a stored
      // 19000 becomes int32(19000) or date32(19000), with no change of unit.
      if (kind != DataTypeKind::Int32 && kind != DataTypeKind::Date32) break;
      const std::int32_t v = bound_of<parquet::Int32Statistics>(statistics, bound);
      return kind == DataTypeKind::Int32 ? StatScalar::int32(v) : StatScalar::date32(v);
    }
    case parquet::Type::INT64: {
      if (kind != DataTypeKind::Int64 && kind != DataTypeKind::TimestampMicrosUtc) break;
      const std::int64_t v = bound_of<parquet::Int64Statistics>(statistics, bound);
      return kind == DataTypeKind::Int64 ? StatScalar::int64(v) : StatScalar::timestamp_micros_utc(v);
    }
    case parquet::Type::FLOAT:
      if (kind == DataTypeKind::Float32) return StatScalar::float32(bound_of<parquet::FloatStatistics>(statistics, bound));
      break;
    case parquet::Type::DOUBLE:
      if (kind == DataTypeKind::Float64) return StatScalar::float64(bound_of<parquet::DoubleStatistics>(statistics, bound));
      break;
    case parquet::Type::BYTE_ARRAY: {
      // A ByteArray is only a pointer and a length, so each scalar below takes its own copy of the
      // bytes.
      const parquet::ByteArray value = bound_of<parquet::ByteArrayStatistics>(statistics, bound);
      const std::string_view text(reinterpret_cast<const char*>(value.ptr), value.len);
      switch (kind) {
        case DataTypeKind::Utf8:
          if (base::is_valid_utf8(text)) return StatScalar::utf8(std::string(text));
          return std::nullopt;
        case DataTypeKind::LargeUtf8:
          if (base::is_valid_utf8(text)) return StatScalar::large_utf8(std::string(text));
          return std::nullopt;
        // Json bounds come back as binary scalars and skip the UTF-8 check.
        case DataTypeKind::Binary:
        case DataTypeKind::Json:
          return StatScalar::binary(std::vector<std::uint8_t>(value.ptr, value.ptr + value.len));
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace korvel::table
