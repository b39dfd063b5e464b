/*
 * Computes one operator from operands that are already evaluated. `eval_binary` narrows the case
 * step by step: logic first, then Null operands, then equality, ordering and regex, and the rest
 * goes to `arithmetic`, which tries two integers, then floats, then for `+` text and lists. The
 * left operand travels down as an `Operand` rather than a plain value, so that the last step can
 * take over its buffer. Failures come back as an `EvalError` carrying the span; nothing is kept
 * between calls.
 */
#include "korvel/exec/expressions/operators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

#include "korvel/base/result.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/regex_match.h"
#include "korvel/exec/values/value_equality.h"
#include "korvel/exec/values/value_order.h"
#include "korvel/exec/values/value_text.h"

namespace korvel::exec {

using cypher::BinaryOp;
using core::RuntimeValue;

namespace {

// This value has no positive counterpart in 64 bits, so `-x` and `x / -1` do not fit. Both are
// undefined in C++, which is why the tests against it come before the operation and not after.
constexpr std::int64_t kMinInteger = std::numeric_limits<std::int64_t>::min();

// Serves the message of `cannot_apply`, so only the arithmetic operators have a symbol here.
const char* symbol_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSub: return "-";
    case BinaryOp::kMul: return "*";
    case BinaryOp::kDiv: return "/";
    case BinaryOp::kMod: return "%";
    case BinaryOp::kPow: return "^";
    default: return "?";
  }
}

std::unexpected<EvalError> cannot_apply(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, cypher::Span span) {
  return std::unexpected(
      EvalError{fmt::format("cannot apply `{}` between {} and {}", symbol_of(op), l.type_name(), r.type_name()), span});
}

std::unexpected<EvalError> division_by_zero(cypher::Span span) {
  return std::unexpected(EvalError{"integer division by zero", span});
}

std::unexpected<EvalError> integer_overflow(cypher::Span span) {
  return std::unexpected(EvalError{"integer overflow", span});
}

// A Bool, or "unknown" for every other value.
std::optional<bool> truth(const RuntimeValue& v) {
  if (const bool* b = v.get_if<bool>()) return *b;
  return std::nullopt;
}

// An empty optional equals neither true nor false, so `a == false` holds only for a known false.
// For `false AND null` the first test already gives false; for `true AND null` it fails, `b` is
// unknown and the result is Null.
RuntimeValue logic(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  const auto a = truth(l);
  const auto b = truth(r);
  switch (op) {
    case BinaryOp::kAnd:
      if (a == false || b == false) return RuntimeValue::boolean(false);
      // `a && b` asks whether both sides are known, not whether both are true. With a known false
      // ruled out above, two known sides can only be true.
      if (a && b) return RuntimeValue::boolean(true);
      return RuntimeValue::null();
    case BinaryOp::kOr:
      if (a == true || b == true) return RuntimeValue::boolean(true);
      if (a && b) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    default:  // kXor
      // One known side never settles XOR, as the unknown one could still flip the result.
      if (a && b) return RuntimeValue::boolean(*a != *b);
      return RuntimeValue::null();
  }
}

RuntimeValue ordering(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  const Comparison c = compare_values(l, r);
  switch (c) {
    case Comparison::kNull: return RuntimeValue::null();
    // Must be settled before the switch below: `<=` and `>=` are written there as "not greater"
    // and "not less", which an unordered pair would satisfy.
    case Comparison::kUnordered: return RuntimeValue::boolean(false);
    default: break;
  }
  switch (op) {
    case BinaryOp::kLt: return RuntimeValue::boolean(c == Comparison::kLess);
    case BinaryOp::kGt: return RuntimeValue::boolean(c == Comparison::kGreater);
    case BinaryOp::kLe: return RuntimeValue::boolean(c != Comparison::kGreater);
    default: return RuntimeValue::boolean(c != Comparison::kLess);  // kGe
  }
}

// Integers beyond 2^53 are rounded to the nearest double here: 9007199254740993 + 0.0 gives
// 9007199254740992.
std::optional<double> as_double(const RuntimeValue& v) {
  if (const double* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// Results outside the 64-bit range are refused rather than wrapped.
std::optional<std::int64_t> integer_arithmetic(BinaryOp op, std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  switch (op) {
    case BinaryOp::kAdd:
      // The builtin returns true when the exact result does not fit in `out`.
      if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
      return out;
    case BinaryOp::kSub:
      if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
      return out;
    case BinaryOp::kMul:
      if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
      return out;
    case BinaryOp::kDiv:  // b != 0 here
      // The quotient would be 2^63, one more than the largest 64-bit integer.
      if (a == kMinInteger && b == -1) return std::nullopt;
      return a / b;
    default: {  // kMod, b != 0: Euclidean, never negative
      // The remainder would be 0, but C++ leaves `a % b` undefined when `a / b` does not fit, so
      // this pair is refused as well.
      if (a == kMinInteger && b == -1) return std::nullopt;
      // C++ division truncates toward zero, so `r` has the sign of `a`. -7 % 3 leaves -1, which
      // becomes -1 + 3 = 2; 7 % -3 leaves 1 and is returned as it is.
      const std::int64_t r = a % b;
      if (r >= 0) return r;
      // |b| > |r| here, so r + |b| lies in (0, |b|) and fits, also for b = kMinInteger.
      return b < 0 ? r - b : r + b;
    }
  }
}

double float_arithmetic(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::kAdd: return a + b;
    case BinaryOp::kSub: return a - b;
    case BinaryOp::kMul: return a * b;
    case BinaryOp::kDiv: return a / b;
    // The result takes the sign of the dividend, unlike the integer case: -7.0 % 3.0 is -1.0,
    // while -7 % 3 is 2.
    case BinaryOp::kMod: return std::fmod(a, b);
    default: return std::pow(a, b);  // kPow
  }
}

std::uint64_t text_bytes(const RuntimeValue& v) {
  const auto* text = v.get_if<std::string>();
  return text == nullptr ? 0 : text->size();
}

// What an append holds at its peak: the old buffer and the one it grows into (a vector or a string
// grows to twice its capacity, or to what it needs when that is more).
std::uint64_t append_peak(std::uint64_t size, std::uint64_t capacity, std::uint64_t added) {
  // With size 10 and capacity 15, adding 4 needs 14 and stays at 15. Adding 20 needs 30, so the
  // old 15 and a new buffer of 30 exist together and the peak is 45.
  const std::uint64_t needed = size + added;
  if (needed <= capacity) return capacity;
  return capacity + std::max(2 * capacity, needed);
}

// Text goes before lists: when either side is a string, the other is appended as text, even a
// list. Otherwise both sides must be lists; `[1] + 2` is an error and does not append the element.
std::expected<RuntimeValue, EvalError> add_non_numbers(Operand& left, const RuntimeValue& r, cypher::Span span) {
  const RuntimeValue& l = left.get();
  // A joined text or list can grow tenfold in one chain of additions: what it is about to hold is
  // checked against the budget before it is built (held only while it is built).
  HeldMemory held;
  if (l.kind() == core::RuntimeKind::String || r.kind() == core::RuntimeKind::String) {
    // Only an owned string may be changed in place, as a borrowed one still belongs to the row,
    // the parameters or an enclosing value. In a chain such as `a + b + c` the result of the first
    // addition can be the buffer the second extends.
    if (left.is_owned() && l.kind() == core::RuntimeKind::String) {
      std::string& text = *left.owned_value().get_if<std::string>();
      KORVEL_TRY(held.add_for_value(append_peak(text.size(), text.capacity(), text_bytes(r)), span));
      append_value_text(text, r);
      return std::move(left).take();
    }
    KORVEL_TRY(held.add_for_value(text_bytes(l) + text_bytes(r), span));
    std::string text;
    text.reserve(text_bytes(l) + text_bytes(r));
    append_value_text(text, l);
    append_value_text(text, r);
    return RuntimeValue::string(std::move(text));
  }
  const auto* rl = r.get_if<core::RuntimeList>();
  if (l.kind() == core::RuntimeKind::List && rl != nullptr) {
    const auto& items = *l.get_if<core::RuntimeList>();
    // A borrowed left side is copied first, to a list of its own size.
    const std::uint64_t capacity = left.is_owned() ? items.capacity() : items.size();
    // A list with 4 items and capacity 4 that takes 2 more is counted as 4 + max(8, 6) = 12 slots.
    // What the copied right-hand items hold is added on the next line.
    const std::uint64_t spine = append_peak(items.size(), capacity, rl->size()) * sizeof(RuntimeValue);
    KORVEL_TRY(held.add_for_value(spine + estimate_value_bytes(r), span));
    // `l` and `items` refer into `left`, so they must not be read after this move; the sizes were
    // taken above for that reason.
    RuntimeValue out = std::move(left).take();
    auto& joined = *out.get_if<core::RuntimeList>();
    // A borrowed left side was copied into `out`, so even for `x + x` the inserted range is not
    // part of the vector that grows.
    joined.insert(joined.end(), rl->begin(), rl->end());
    return out;
  }
  return cannot_apply(BinaryOp::kAdd, l, r, span);
}

std::expected<RuntimeValue, EvalError> arithmetic(BinaryOp op, Operand& left, const RuntimeValue& r,
                                                  cypher::Span span) {
  const RuntimeValue& l = left.get();
  const auto* li = l.get_if<std::int64_t>();
  const auto* ri = r.get_if<std::int64_t>();
  // Powers skip the integer path, so 2 ^ 3 gives the Float 8.0.
  if (li != nullptr && ri != nullptr && op != BinaryOp::kPow) {
    // Only an integer division has no answer for a zero divisor; a float operand divides as IEEE.
    if (*ri == 0 && (op == BinaryOp::kDiv || op == BinaryOp::kMod)) return division_by_zero(span);
    const auto result = integer_arithmetic(op, *li, *ri);
    if (!result) return integer_overflow(span);
    return RuntimeValue::integer(*result);
  }
  const auto a = as_double(l);
  const auto b = as_double(r);
  if (a && b) return RuntimeValue::floating(float_arithmetic(op, *a, *b));
  if (op == BinaryOp::kAdd) return add_non_numbers(left, r, span);
  return cannot_apply(op, l, r, span);
}

}  // namespace

std::expected<RuntimeValue, EvalError> eval_unary(cypher::UnaryOp op, const RuntimeValue& operand,
                                                  cypher::Span span) {
  if (op == cypher::UnaryOp::kNot) {
    if (const bool* b = operand.get_if<bool>()) return RuntimeValue::boolean(!*b);
    return RuntimeValue::null();
  }
  // Every operator other than NOT is treated as negation from here on.
  if (const auto* i = operand.get_if<std::int64_t>()) {
    if (*i == kMinInteger) return integer_overflow(span);
    return RuntimeValue::integer(-*i);
  }
  if (const double* d = operand.get_if<double>()) return RuntimeValue::floating(-*d);
  return RuntimeValue::null();
}

std::expected<RuntimeValue, EvalError> eval_binary(BinaryOp op, Operand left, const RuntimeValue& right,
                                                   cypher::Span span) {
  const RuntimeValue& l = left.get();
  switch (op) {
    // Logic comes before the Null test below, because a Null operand does not always decide it:
    // `false AND null` is false and `true OR null` is true.
    case BinaryOp::kAnd:
    case BinaryOp::kOr:
    case BinaryOp::kXor:
      return logic(op, l, right);
    default:
      break;
  }
  if (l.is_null() || right.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::kEq:
    case BinaryOp::kNe: {
      const std::optional<bool> equal = cypher_equals(l, right);
      if (!equal) return RuntimeValue::null();
      // One line serves both operators: for equal values `=` gives true == true, and `<>` gives
      // true == false, which is false.
      return RuntimeValue::boolean(*equal == (op == BinaryOp::kEq));
    }
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe:
      return ordering(op, l, right);
    case BinaryOp::kRegexMatch: return regex_match(l, right, span);
    default: return arithmetic(op, left, right, span);
  }
}

}  // namespace korvel::exec
