// Checks on the values of one write: NOT NULL and vector dimensions. Neither reads other nodes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "korvel/storage/constraint_check.h"

namespace korvel::storage {
namespace {

ConstraintResult<void> violation(std::string message) {
  return std::unexpected(ConstraintFailure::violation(std::move(message)));
}

// The nearest float under round-to-nearest-even. Converting a double beyond float's range is
// undefined in C++, so those values are rounded here: up to halfway past the largest float they
// round down to it, beyond that to infinity.
float nearest_float(double d) {
  // Infinity and values above kMax skip the first return; only values that fit float, and NaN,
  // take the plain cast.
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN needs its own test because every comparison with it is false: without it, NaN would fall
  // through to the rounding below and come out as infinity.
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  const double halfway = kMax + std::ldexp(1.0, 103);  // half an ulp of the largest float
  // The comparison is strict because an exact tie goes to the even neighbour, which is infinity
  // here. So 3.4028235e38, just above the largest float, becomes that float, while 3.5e38 becomes
  // infinity and -3.5e38 negative infinity.
  const float magnitude = std::fabs(d) < halfway ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
  return d < 0 ? -magnitude : magnitude;
}

// A list's elements as 32-bit floats, when every one is a number.
std::optional<core::FloatVector> numeric_list(const core::PropertyList& list) {
  core::FloatVector out;
  out.reserve(list.size());
  // One element that is neither integer nor double, a null included, rejects the whole list. An
  // empty list yields an empty vector rather than nullopt, so the caller sees dimension 0, not a
  // wrong type.
  for (const auto& element : list) {
    // Every int64 lies inside float's range, so the plain cast is defined, though integers past
    // 2^24 can lose their low digits.
    if (const auto* i = element.get_if<std::int64_t>())
      out.push_back(static_cast<float>(*i));
    else if (const auto* d = element.get_if<double>())
      out.push_back(nearest_float(*d));
    else
      return std::nullopt;
  }
  return out;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The pointer refers into this object, so it must not outlive it. Null means the failure holds a
// storage error instead.
const std::string* ConstraintFailure::violation_message() const {
  const auto* v = std::get_if<Violation>(&value_);
  return v ? &v->message_ : nullptr;
}

std::string ConstraintFailure::display() const {
  if (const std::string* message = violation_message()) return "constraint violation: " + *message;
  return "storage: " + std::get<core::StorageError>(value_).display();
}

ConstraintResult<void> check_not_null(const core::Manifest& manifest, std::span<const std::string> labels,
                                      const core::PropertyMap* properties) {
  // The first violation ends the check. A null `properties` counts as an empty map, so any
  // non-nullable property then fails as missing.
  for (const auto& label : labels) {
    auto def = manifest.schema_.labels_.find(label);
    // A label the schema does not declare puts no constraint on the write.
    if (def == manifest.schema_.labels_.end()) continue;
    for (const auto& prop : def->second.properties_) {
      if (prop.nullable_) continue;
      const core::PropertyValue* value = nullptr;
      if (properties) {
        auto it = properties->find(prop.name_);
        if (it != properties->end()) value = &it->second;
      }
      if (!value)
        return violation(fmt::format("{}.{} is declared NOT NULL but is missing (not-null constraint)", label, prop.name_));
      if (value->is_null())
        return violation(
            fmt::format("{}.{} is declared NOT NULL but was set to null (not-null constraint)", label, prop.name_));
    }
  }
  return {};
}

ConstraintResult<void> check_vector_dimension(const core::Manifest& manifest, std::span<const std::string> labels,
                                              core::PropertyMap& properties,
                                              std::optional<std::span<const std::string>> changed) {
  // Several indexes can cover one property, and each is checked in turn. Once a list has been
  // rewritten for one index, the next sees a float vector and does not convert again.
  for (const auto& index : manifest.vector_indexes_) {
    if (!contains(labels, index.label_)) continue;
    // With `changed` unset every matching index is checked; otherwise only those on a property it
    // names.
    if (changed && !contains(*changed, index.property_)) continue;
    auto it = properties.find(index.property_);
    // Absent and null values have no dimension to compare. Whether they are allowed is decided by
    // check_not_null.
    if (it == properties.end() || it->second.is_null()) continue;
    core::PropertyValue& value = it->second;

    std::size_t dim = 0;
    // The converted list is kept aside until its dimension is known to match, so a list of the
    // wrong length is not replaced.
    std::optional<core::FloatVector> rewritten;
    if (const auto* vec = value.get_if<core::FloatVector>()) {
      dim = vec->size();
    } else if (const auto* codes = value.get_if<core::Int8Vector>()) {
      dim = codes->codes_.size();
    } else if (const auto* list = value.get_if<core::PropertyList>(); list && (rewritten = numeric_list(*list))) {
      dim = rewritten->size();
    } else {
      return violation(fmt::format("{}.{} must be a numeric vector for index `{}` (dimension constraint)", index.label_,
                                   index.property_, index.name_));
    }
    if (dim != index.dim_)
      return violation(fmt::format("{}.{} embedding has dim {} but vector index `{}` declares {} (dimension constraint)",
                                   index.label_, index.property_, dim, index.name_, index.dim_));
    // The stored value changes type here: the list [1, 2.5] under an index of dimension 2 becomes
    // the float vector {1.0, 2.5}. Vectors that arrived as such are left untouched.
    if (rewritten) value = core::PropertyValue::vec(std::move(*rewritten));
  }
  return {};
}

}  // namespace korvel::storage
