// vector(), the three vector comparisons and bm25.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "korvel/exec/functions/bm25.h"
#include "korvel/exec/functions/scalar_function_call.h"
#include "korvel/exec/values/vector_value.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// Null and an existing vector are moved out of the argument slot, so the slot must not be read
// afterwards. A list is narrowed to floats one element at a time; an element that is neither an
// integer nor a double, Null included, fails the whole call.
ScalarResult fn_vector(ScalarCall& call) {
  RuntimeValue& v = call.arg(0);
  if (v.is_null() || v.kind() == core::RuntimeKind::Vector) return std::move(v);
  const auto* list = v.get_if<core::RuntimeList>();
  if (list == nullptr) return call.fail(fmt::format("vector() requires a list of numbers; got {}", v.type_name()));
  core::FloatVector out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const RuntimeValue& e = (*list)[i];
    // A float holds every integer only up to 2^24 in magnitude, so larger ones may round: 16777217
    // becomes 16777216.
    if (const auto* n = e.get_if<std::int64_t>()) {
      out.push_back(static_cast<float>(*n));
    } else if (const auto* f = e.get_if<double>()) {
      out.push_back(static_cast<float>(*f));
    } else {
      return call.fail(fmt::format("vector() requires numeric elements; got {} at index {}", e.type_name(), i));
    }
  }
  return RuntimeValue::vector(std::move(out));
}

enum class Comparison : std::uint8_t { kDot, kCosine, kEuclidean };

// The sums run over the pairs in index order, each element widened to a double, from -0.0.
template <Comparison Kind>
ScalarResult vector_comparison(ScalarCall& call) {
  if (call.count() != 2) return call.fail(fmt::format("`{}` expects exactly 2 vectors", call.name_));
  KORVEL_ASSIGN_OR_RETURN(const auto a, value_as_vector(call.arg(0), call.name_, call.span_));
  // Returns before the second argument is converted, so a Null first argument hides an error in
  // the second.
  if (!a) return RuntimeValue::null();
  KORVEL_ASSIGN_OR_RETURN(const auto b, value_as_vector(call.arg(1), call.name_, call.span_));
  if (!b) return RuntimeValue::null();
  if (a->size() != b->size())
    return call.fail(
        fmt::format("{}: vectors must have the same dimension ({} vs {})", call.name_, a->size(), b->size()));

  // -0.0 is the true identity of floating addition: -0.0 + -0.0 stays -0.0, while a start of 0.0
  // would turn it into 0.0. Empty vectors therefore have a dot product of -0.0.
  double dot = -0.0, norm_a = -0.0, norm_b = -0.0, squared_distance = -0.0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const double x = (*a)[i];
    const double y = (*b)[i];
    if constexpr (Kind == Comparison::kEuclidean) {
      squared_distance += (x - y) * (x - y);
    } else {
      dot += x * y;
      norm_a += x * x;
      norm_b += y * y;
    }
  }
  if constexpr (Kind == Comparison::kDot) return RuntimeValue::floating(dot);
  if constexpr (Kind == Comparison::kEuclidean) return RuntimeValue::floating(std::sqrt(squared_distance));
  // A zero vector has no direction, and dividing by its norm would give NaN. The norms of empty
  // vectors are still -0.0, which also compares equal to 0.0.
  if (a->empty() || norm_a == 0.0 || norm_b == 0.0) return RuntimeValue::null();
  // For [3, 4] and [4, 3] the dot product is 24 and both squared norms are 25, giving 24 / (5 * 5)
  // = 0.96.
  return RuntimeValue::floating(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)));
}

ScalarResult fn_bm25(ScalarCall& call) {
  constexpr std::string_view kMessage = "bm25(document, query) expects two strings";
  if (call.count() != 2) return call.fail(std::string(kMessage));
  // Tested before the types, so a Null beside a non-string gives Null, not an error.
  if (call.arg(0).is_null() || call.arg(1).is_null()) return RuntimeValue::null();
  const auto* document = call.arg(0).get_if<std::string>();
  const auto* query = call.arg(1).get_if<std::string>();
  if (document == nullptr || query == nullptr) return call.fail(std::string(kMessage));
  return RuntimeValue::floating(bm25_score(*document, *query));
}

// fn_vector reads its argument without checking the count and relies on kOne; the kOwn functions
// compare count() with 2 themselves.
constexpr ScalarFunctionEntry kEntries[] = {
    {"vector", ScalarArity::kOne, fn_vector},
    {"dot_product", ScalarArity::kOwn, vector_comparison<Comparison::kDot>},
    {"cosine_similarity", ScalarArity::kOwn, vector_comparison<Comparison::kCosine>},
    {"euclidean_distance", ScalarArity::kOwn, vector_comparison<Comparison::kEuclidean>},
    {"bm25", ScalarArity::kOwn, fn_bm25},
};

}  // namespace

std::span<const ScalarFunctionEntry> vector_functions() { return kEntries; }

}  // namespace korvel::exec
