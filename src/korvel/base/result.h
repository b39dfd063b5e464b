// Errors as values: every fallible engine function returns a Result.
#pragma once

#include <expected>
#include <utility>

namespace korvel::base {

// Each layer declares `template <class T> using Result = std::expected<T, LayerError>;`.
// The macros below propagate any std::expected error; an outer layer's error type converts
// from the inner one through a converting constructor, so wrapping happens at the `return`.

namespace detail {
template <class E>
std::unexpected<std::decay_t<E>> make_unexpected(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}
}  // namespace detail

}  // namespace korvel::base

#define KORVEL_CONCAT_INNER(a, b) a##b
#define KORVEL_CONCAT(a, b) KORVEL_CONCAT_INNER(a, b)

// Evaluates `expr` (a std::expected); on error returns that error from the enclosing function.
#define KORVEL_TRY(expr)                                                            \
  do {                                                                              \
    auto&& korvel_try_result_ = (expr);                                             \
    if (!korvel_try_result_.has_value())                                            \
      return ::korvel::base::detail::make_unexpected(std::move(korvel_try_result_).error()); \
  } while (false)

#define KORVEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                \
  auto&& tmp = (expr);                                                              \
  if (!tmp.has_value()) return ::korvel::base::detail::make_unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// `KORVEL_ASSIGN_OR_RETURN(auto x, f());` declares x from f()'s value or returns f()'s error.
#define KORVEL_ASSIGN_OR_RETURN(lhs, expr) \
  KORVEL_ASSIGN_OR_RETURN_IMPL(KORVEL_CONCAT(korvel_aor_, __COUNTER__), lhs, expr)
