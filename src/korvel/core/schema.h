// The declared graph schema kept in every manifest version: labels, edge types, typed property
// definitions and uniqueness constraints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {

// The declared value type of a property. The numbers are the in-memory tags other layers switch on.
enum class DataTypeKind : std::uint8_t {
  Bool = 0,
  Int32 = 1,
  Int64 = 2,
  Float32 = 3,
  Float64 = 4,
  Utf8 = 5,
  LargeUtf8 = 6,
  Binary = 7,
  Date32 = 8,
  TimestampMicrosUtc = 9,
  FloatVector = 10,
  Int8Vector = 11,
  Json = 12,
};

// The variant name as written in JSON ("TimestampMicrosUtc").
std::string_view data_type_kind_name(DataTypeKind kind);

struct DataType {
  DataTypeKind kind_ = DataTypeKind::Bool;
  // The vector dimension; only FloatVector and Int8Vector carry one (0 for the others).
  std::uint32_t dim_ = 0;

  static constexpr DataType of(DataTypeKind kind) { return DataType{kind, 0}; }
  static constexpr DataType float_vector(std::uint32_t dim) { return DataType{DataTypeKind::FloatVector, dim}; }
  static constexpr DataType int8_vector(std::uint32_t dim) { return DataType{DataTypeKind::Int8Vector, dim}; }
  constexpr bool is_vector() const {
    return kind_ == DataTypeKind::FloatVector || kind_ == DataTypeKind::Int8Vector;
  }

  friend constexpr bool operator==(const DataType& a, const DataType& b) {
    return a.kind_ == b.kind_ && (!a.is_vector() || a.dim_ == b.dim_);
  }
};

struct PropertyDefRepr {
  std::string name_;
  DataType data_type_;
  bool nullable_ = false;
  bool unique_ = false;
  bool indexed_ = false;
  friend bool operator==(const PropertyDefRepr&, const PropertyDefRepr&) = default;
};

struct LabelDef {
  std::string name_;
  std::vector<PropertyDefRepr> properties_;
  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name_;
  std::string src_label_;
  std::string dst_label_;
  std::vector<PropertyDefRepr> properties_;
  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

enum class ConstraintKind : std::uint8_t { Unique };

struct Constraint {
  std::string name_;
  std::string label_;
  // Significant order: the parts of a composite key.
  std::vector<std::string> properties_;
  ConstraintKind kind_ = ConstraintKind::Unique;
  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// Keyed by name, bytes compared as unsigned values.
using LabelMap = std::map<std::string, LabelDef, std::less<>>;
using EdgeTypeMap = std::map<std::string, EdgeTypeDef, std::less<>>;

struct Schema {
  std::uint64_t version_ = 0;
  LabelMap labels_;
  EdgeTypeMap edge_types_;
  std::vector<Constraint> constraints_;

  // {"version":N,"labels":{...},"edge_types":{...},"constraints":[...]}; never fails.
  void to_json(JsonWriter& w) const;
  // Also tests every property definition's name against the property-name rule.
  static JsonResult<Schema> from_json(JsonReader& r);
  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace korvel::core
