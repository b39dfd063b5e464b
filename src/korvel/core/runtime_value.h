// The value of every query expression, parameter and result cell, and the row of bindings that
// flows between plan operators. Plain data with value semantics: copies are deep, except that a
// copied node or relationship shares its payload until one of the copies is changed.
//
// It lives beside the stored property value because the snapshot reads (lookups by property
// value) compare against it as well as the executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/base/cow_box.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel::core {

class RuntimeValue;

using RuntimeList = std::vector<RuntimeValue>;
// Ordered by key, bytes compared as unsigned values.
using RuntimeMap = std::map<std::string, RuntimeValue, std::less<>>;

struct NodeValue {
  NodeId id_;
  std::vector<std::string> labels_;  // ascending byte order, no duplicates
  RuntimeMap properties_;
  friend bool operator==(const NodeValue&, const NodeValue&);
};

// A relationship has no id of its own: (edge_type, src, dst) identifies it.
struct RelValue {
  std::string edge_type_;
  NodeId src_;
  NodeId dst_;
  RuntimeMap properties_;
  friend bool operator==(const RelValue&, const RelValue&);
};

// The elements of a named path in path order (node, relationship, node, ...); the alternation is
// the builder's promise, not checked here.
struct PathValue {
  RuntimeList elements_;
  friend bool operator==(const PathValue&, const PathValue&);
};

// The variant index, in the declared order.
enum class RuntimeKind : std::uint8_t {
  Null, Bool, Integer, Float, String, List, Map, Node, Rel, Date, DateTime, Bytes, Vector, Vector8, Path
};

class RuntimeValue {
 public:
  using Variant = std::variant<NullValue, bool, std::int64_t, double, std::string, RuntimeList, RuntimeMap,
                               base::CowBox<NodeValue>, base::CowBox<RelValue>, DateValue, DateTimeValue, ByteString,
                               FloatVector, Int8Vector, PathValue>;

  RuntimeValue() = default;

  static RuntimeValue null() { return RuntimeValue(); }
  static RuntimeValue boolean(bool b) { return make<1>(b); }
  static RuntimeValue integer(std::int64_t v) { return make<2>(v); }
  static RuntimeValue floating(double v) { return make<3>(v); }
  static RuntimeValue string(std::string s) { return make<4>(std::move(s)); }
  static RuntimeValue list(RuntimeList l) { return make<5>(std::move(l)); }
  static RuntimeValue map(RuntimeMap m) { return make<6>(std::move(m)); }
  static RuntimeValue node(NodeValue n) { return make<7>(base::CowBox<NodeValue>(std::move(n))); }
  static RuntimeValue rel(RelValue r) { return make<8>(base::CowBox<RelValue>(std::move(r))); }
  static RuntimeValue date(std::int32_t days) { return make<9>(DateValue{days}); }
  static RuntimeValue datetime(std::int64_t micros) { return make<10>(DateTimeValue{micros}); }
  static RuntimeValue bytes(ByteString b) { return make<11>(std::move(b)); }
  static RuntimeValue vector(FloatVector v) { return make<12>(std::move(v)); }
  static RuntimeValue vector8(std::vector<std::int8_t> codes, float scale) {
    return make<13>(Int8Vector{std::move(codes), scale});
  }
  static RuntimeValue path(RuntimeList elements) { return make<14>(PathValue{std::move(elements)}); }

  RuntimeKind kind() const { return static_cast<RuntimeKind>(value_.index()); }
  bool is_null() const { return kind() == RuntimeKind::Null; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value_); }
  // The payload of a Node or Rel value, or null for every other kind.
  const NodeValue* node_if() const;
  const RelValue* rel_if() const;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // NULL, BOOLEAN, INTEGER, FLOAT, STRING, LIST, MAP, NODE, RELATIONSHIP, DATE, DATETIME, BYTES,
  // VECTOR (both vector kinds), PATH.
  static std::string_view type_name(const RuntimeValue& v);
  std::string_view type_name() const { return type_name(*this); }

  // The fixed text users see when lists, maps, nodes and the like are rendered as strings:
  // Integer(1), Float(1e16), String("a"), List([Null]), Map({"a": Bool(true)}), ...
  std::string debug() const;
  void debug(std::string& out) const;

  // Structural equality: same variant and equal payloads; Integer never equals Float, floats
  // compare as IEEE values (NaN unequal to itself, -0.0 equal to 0.0).
  friend bool operator==(const RuntimeValue&, const RuntimeValue&) = default;

 private:
  template <std::size_t I, class V>
  static RuntimeValue make(V&& v) {
    RuntimeValue out;
    out.value_.template emplace<I>(std::forward<V>(v));
    return out;
  }

  Variant value_;
};

// Defined here, where RuntimeValue is complete: clang checks a comparison defaulted inside the
// struct where it is declared, and cannot default one that recurses through RuntimeValue.
inline bool operator==(const NodeValue& a, const NodeValue& b) {
  return a.id_ == b.id_ && a.labels_ == b.labels_ && a.properties_ == b.properties_;
}
inline bool operator==(const RelValue& a, const RelValue& b) {
  return a.edge_type_ == b.edge_type_ && a.src_ == b.src_ && a.dst_ == b.dst_ && a.properties_ == b.properties_;
}
inline bool operator==(const PathValue& a, const PathValue& b) { return a.elements_ == b.elements_; }

// The runtime value of a stored property: same payloads, kinds mapped one to one.
RuntimeValue property_value_to_runtime(PropertyValue value);

inline bool values_structurally_equal(const RuntimeValue& a, const RuntimeValue& b) { return a == b; }
inline bool maps_equal(const RuntimeMap& a, const RuntimeMap& b) { return a == b; }
// The name the snapshot reads use for the same relation.
inline bool runtime_values_equal_strict(const RuntimeValue& a, const RuntimeValue& b) { return a == b; }

// Debug forms shared with messages: `None` / `Some(<debug>)` for an optional value.
std::string debug_optional(const RuntimeValue* value);

}  // namespace korvel::core

// The row of bindings between plan operators, which every user of runtime values also handles.
#include "korvel/core/row.h"  // IWYU pragma: export
