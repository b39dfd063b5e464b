// The value of one stored property of a node or an edge, and the named set a node or edge carries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::core {

class PropertyValue;

struct NullValue {
  friend bool operator==(const NullValue&, const NullValue&) = default;
};
// An int8-quantised vector: element i stands for codes_[i] * scale_.
struct Int8Vector {
  std::vector<std::int8_t> codes_;
  float scale_ = 0.0f;
  friend bool operator==(const Int8Vector&, const Int8Vector&) = default;
};
// Days since 1970-01-01 (day 0).
struct DateValue {
  std::int32_t days_ = 0;
  friend bool operator==(const DateValue&, const DateValue&) = default;
};
// Microseconds since 1970-01-01T00:00:00 UTC.
struct DateTimeValue {
  std::int64_t micros_ = 0;
  friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

using ByteString = std::vector<std::uint8_t>;
using FloatVector = std::vector<float>;
using PropertyList = std::vector<PropertyValue>;
// Ordered by name, bytes compared as unsigned values (upper-case ASCII before lower-case, a name
// before every longer name it begins).
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

// The variant index, in the declared order.
enum class PropertyKind : std::uint8_t { Null, Bool, I64, F64, Str, Bytes, Vec, VecI8, Date, DateTime, List, Map };

class PropertyValue {
 public:
  using Variant = std::variant<NullValue, bool, std::int64_t, double, std::string, ByteString,
                               FloatVector, Int8Vector, DateValue, DateTimeValue, PropertyList,
                               PropertyMap>;

  PropertyValue() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, PropertyValue>)
  explicit PropertyValue(V&& v) : value_(std::forward<V>(v)) {}

  static PropertyValue null() { return PropertyValue(); }
  static PropertyValue boolean(bool b) { return PropertyValue(Variant(std::in_place_index<1>, b)); }
  static PropertyValue i64(std::int64_t v) { return PropertyValue(Variant(std::in_place_index<2>, v)); }
  static PropertyValue f64(double v) { return PropertyValue(Variant(std::in_place_index<3>, v)); }
  static PropertyValue str(std::string s) { return PropertyValue(Variant(std::in_place_index<4>, std::move(s))); }
  static PropertyValue bytes(ByteString b) { return PropertyValue(Variant(std::in_place_index<5>, std::move(b))); }
  static PropertyValue vec(FloatVector v) { return PropertyValue(Variant(std::in_place_index<6>, std::move(v))); }
  static PropertyValue vec_i8(std::vector<std::int8_t> codes, float scale) {
    return PropertyValue(Variant(std::in_place_index<7>, Int8Vector{std::move(codes), scale}));
  }
  static PropertyValue date(std::int32_t days) { return PropertyValue(Variant(std::in_place_index<8>, DateValue{days})); }
  static PropertyValue datetime(std::int64_t micros) {
    return PropertyValue(Variant(std::in_place_index<9>, DateTimeValue{micros}));
  }
  static PropertyValue list(PropertyList l) { return PropertyValue(Variant(std::in_place_index<10>, std::move(l))); }
  static PropertyValue map(PropertyMap m) { return PropertyValue(Variant(std::in_place_index<11>, std::move(m))); }

  PropertyKind kind() const { return static_cast<PropertyKind>(value_.index()); }
  bool is_null() const { return kind() == PropertyKind::Null; }
  template <class T>
  bool holds() const { return std::holds_alternative<T>(value_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value_); }

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // I64(-5), F64(1.5), Str("a"), Bytes([1, 2]), VecI8 { codes: [1], scale: 0.5 }, List([Null]);
  // pretty puts each element, entry and field on its own line, four blanks per level.
  std::string debug(bool pretty = false) const;
  void debug(std::string& out, bool pretty = false) const { out += debug(pretty); }

  // Field by field; floats compare as IEEE values (NaN unequal to itself, -0.0 equal to 0.0).
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  Variant value_;
};

}  // namespace korvel::core
