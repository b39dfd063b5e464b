// The JSON names of the catalog enumerations.
#include "korvel/core/index_descriptors.h"
#include "korvel/core/schema.h"
#include "korvel/core/sst_descriptor.h"

namespace korvel::core {

// The names match the enumerators. With no default case, a compiler that warns about unhandled
// enumerators can point out a kind added without a name.
std::string_view data_type_kind_name(DataTypeKind kind) {
  switch (kind) {
    case DataTypeKind::Bool: return "Bool";
    case DataTypeKind::Int32: return "Int32";
    case DataTypeKind::Int64: return "Int64";
    case DataTypeKind::Float32: return "Float32";
    case DataTypeKind::Float64: return "Float64";
    case DataTypeKind::Utf8: return "Utf8";
    case DataTypeKind::LargeUtf8: return "LargeUtf8";
    case DataTypeKind::Binary: return "Binary";
    case DataTypeKind::Date32: return "Date32";
    case DataTypeKind::TimestampMicrosUtc: return "TimestampMicrosUtc";
    case DataTypeKind::FloatVector: return "FloatVector";
    case DataTypeKind::Int8Vector: return "Int8Vector";
    case DataTypeKind::Json: return "Json";
  }
  // Reached only by a value that matches no case, which then reads as Json.
  return "Json";
}

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view sst_kind_name(SstKind kind) {
  switch (kind) {
    case SstKind::Nodes: return "Nodes";
    case SstKind::EdgesFwd: return "EdgesFwd";
    case SstKind::EdgesInv: return "EdgesInv";
    case SstKind::VectorGraph: return "VectorGraph";
    case SstKind::TextIndex: return "TextIndex";
  }
  return "Nodes";
}

// Metric names are in lower case, unlike the kinds above, so they cannot be swapped for the
// enumerator's spelling.
std::string_view vector_metric_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine: return "cosine";
    case VectorMetric::Dot: return "dot";
    case VectorMetric::Euclidean: return "euclidean";
  }
  return "cosine";
}

std::string_view vector_quantization_name(VectorQuantization quantization) {
  switch (quantization) {
    case VectorQuantization::None: return "none";
    case VectorQuantization::Int8: return "int8";
  }
  // A value that matches no case reads as no quantization.
  return "none";
}

}  // namespace korvel::core
