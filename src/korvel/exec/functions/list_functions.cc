// Functions over lists and paths, the sizes of every sized kind, and range.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/functions/scalar_function_call.h"
#include "korvel/exec/values/text_characters.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// A range result is built whole; past this many elements it is refused instead of exhausting
// memory.
constexpr std::uint64_t kRangeMaxElements = 100'000'000;

// Query integers are signed 64-bit, so every size is converted here.
RuntimeValue count_value(std::size_t n) { return RuntimeValue::integer(static_cast<std::int64_t>(n)); }

// Serves both size and length. Text is counted in characters, not bytes, and a kind without a size
// gives null instead of an error.
ScalarResult fn_size(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  switch (v.kind()) {
    case core::RuntimeKind::String: return count_value(character_count(*v.get_if<std::string>()));
    case core::RuntimeKind::List: return count_value(v.get_if<core::RuntimeList>()->size());
    case core::RuntimeKind::Map: return count_value(v.get_if<core::RuntimeMap>()->size());
    case core::RuntimeKind::Vector: return count_value(v.get_if<core::FloatVector>()->size());
    case core::RuntimeKind::Vector8: return count_value(v.get_if<core::Int8Vector>()->codes_.size());
    case core::RuntimeKind::Path: {
      // A path alternates nodes and relationships, and its size is the number of relationships: 5
      // elements give (5 - 1) / 2 = 2, a lone node gives 0. An empty path is tested first, since n
      // - 1 would wrap around.
      const std::size_t n = v.get_if<core::PathValue>()->elements_.size();
      return n == 0 ? RuntimeValue::null() : count_value((n - 1) / 2);
    }
    default: return RuntimeValue::null();
  }
}

// An empty list gives null, as does anything that is not a list. The element can be moved out
// because the list belongs to this call.
ScalarResult fn_head(ScalarCall& call) {
  auto* list = call.arg(0).get_if<core::RuntimeList>();
  if (list == nullptr || list->empty()) return RuntimeValue::null();
  return std::move(list->front());
}

ScalarResult fn_last(ScalarCall& call) {
  auto* list = call.arg(0).get_if<core::RuntimeList>();
  if (list == nullptr || list->empty()) return RuntimeValue::null();
  return std::move(list->back());
}

// Unlike head and last, an empty list gives an empty list here and not null.
ScalarResult fn_tail(ScalarCall& call) {
  auto* list = call.arg(0).get_if<core::RuntimeList>();
  if (list == nullptr) return RuntimeValue::null();
  if (!list->empty()) list->erase(list->begin());
  return RuntimeValue::list(std::move(*list));
}

ScalarResult fn_reverse(ScalarCall& call) {
  RuntimeValue& v = call.arg(0);
  if (auto* list = v.get_if<core::RuntimeList>()) {
    std::reverse(list->begin(), list->end());
    return RuntimeValue::list(std::move(*list));
  }
  if (const auto* text = v.get_if<std::string>()) return RuntimeValue::string(reverse_characters(*text));
  return RuntimeValue::null();
}

// Nodes are picked by kind, not by position, and stay in path order; a node the path visits twice
// appears twice.
ScalarResult fn_nodes(ScalarCall& call) {
  auto* path = call.arg(0).get_if<core::PathValue>();
  if (path == nullptr) return RuntimeValue::null();
  core::RuntimeList nodes;
  for (RuntimeValue& e : path->elements_)
    if (e.kind() == core::RuntimeKind::Node) nodes.push_back(std::move(e));
  return RuntimeValue::list(std::move(nodes));
}

ScalarResult fn_relationships(ScalarCall& call) {
  auto* path = call.arg(0).get_if<core::PathValue>();
  if (path == nullptr) return RuntimeValue::null();
  core::RuntimeList rels;
  // Relationships stand at the odd positions; the test of the kind leaves out anything else found
  // there.
  for (std::size_t i = 1; i < path->elements_.size(); i += 2)
    if (path->elements_[i].kind() == core::RuntimeKind::Rel) rels.push_back(std::move(path->elements_[i]));
  return RuntimeValue::list(std::move(rels));
}

// Null and Integer pass; anything else is refused with its type name.
std::expected<void, EvalError> check_range_bound(ScalarCall& call, const RuntimeValue& v) {
  if (v.is_null() || v.kind() == core::RuntimeKind::Integer) return {};
  return call.fail(fmt::format("range() expects an integer, got {}", v.type_name()));
}

// The order of the checks decides between null and an error. Both bounds are type-checked before
// either is tested for null, so range(null, 'a') fails, while the step is looked at only after
// that, so range(null, 1, 'a') gives null.
ScalarResult fn_range(ScalarCall& call) {
  if (call.count() != 2 && call.count() != 3)
    return call.fail("range(start, end[, step]) expects two or three integers");
  KORVEL_TRY(check_range_bound(call, call.arg(0)));
  KORVEL_TRY(check_range_bound(call, call.arg(1)));
  if (call.arg(0).is_null() || call.arg(1).is_null()) return RuntimeValue::null();
  std::int64_t step = 1;
  if (call.count() == 3) {
    KORVEL_TRY(check_range_bound(call, call.arg(2)));
    if (call.arg(2).is_null()) return RuntimeValue::null();
    step = *call.arg(2).get_if<std::int64_t>();
    if (step == 0) return call.fail("range(): step must be non-zero");
  }
  const std::int64_t start = *call.arg(0).get_if<std::int64_t>();
  const std::int64_t end = *call.arg(1).get_if<std::int64_t>();

  // The values never pass `end`, so none of them overflows; only the count needs wide arithmetic.
  using Wide = __int128;
  // The distance between two 64-bit integers can need 65 bits with its sign, and the smallest step
  // has no 64-bit negation, so both are computed wide.
  const Wide distance = step > 0 ? Wide{end} - start : Wide{start} - end;
  const Wide stride = step > 0 ? Wide{step} : -Wide{step};
  // Both ends are included: range(1, 10, 3) has distance 9 and 9 / 3 + 1 = 4 values, 1, 4, 7 and
  // 10; range(5, 1, -2) has 4 / 2 + 1 = 3. When the step leads away from the end the distance is
  // negative and the list is empty.
  const Wide count = distance < 0 ? 0 : distance / stride + 1;
  // The query's budget first: a range it cannot hold fails as every other allocation over it.
  HeldMemory held;
  const Wide bytes = count * static_cast<Wide>(sizeof(RuntimeValue));
  // The size is capped before the cast; otherwise a huge range could wrap around to a small charge
  // and pass the budget.
  KORVEL_TRY(held.add_for_value(bytes > Wide{UINT64_MAX} ? UINT64_MAX : static_cast<std::uint64_t>(bytes), call.span_));
  if (count > static_cast<Wide>(kRangeMaxElements))
    return call.fail(fmt::format("range(): the result would have more than {} elements", kRangeMaxElements));

  core::RuntimeList values;
  values.reserve(static_cast<std::size_t>(count));
  for (Wide i = 0; i < count; ++i) {
    // The list can reach 100 million elements, so the loop also watches for a stop of the query;
    // the values built so far are then dropped.
    if (stop_due(static_cast<std::size_t>(i))) return std::unexpected(EvalError::stopped(call.span_));
    // The index is wide, so the product and the sum are too; the cast back loses nothing because
    // the value lies between start and end.
    values.push_back(RuntimeValue::integer(static_cast<std::int64_t>(start + i * step)));
  }
  return RuntimeValue::list(std::move(values));
}

// The names size and length share one function, so each accepts every kind the other does.
constexpr ScalarFunctionEntry kEntries[] = {
    {"size", ScalarArity::kOne, fn_size},
    {"length", ScalarArity::kOne, fn_size},
    {"head", ScalarArity::kOne, fn_head},
    {"last", ScalarArity::kOne, fn_last},
    {"tail", ScalarArity::kOne, fn_tail},
    {"reverse", ScalarArity::kOne, fn_reverse},
    {"nodes", ScalarArity::kOne, fn_nodes},
    {"relationships", ScalarArity::kOne, fn_relationships},
    {"range", ScalarArity::kOwn, fn_range},
};

}  // namespace

std::span<const ScalarFunctionEntry> list_functions() { return kEntries; }

}  // namespace korvel::exec
