/*
 * Evaluates the expression of a parsed `RETURN` text on its own, with no row behind it.
 * `run_return` parses the text and hands the first item to `evaluate_constant`, which walks the
 * tree recursively, looks parameters up in the caller's map and passes function calls to
 * `call_scalar_function`. Evaluation errors travel back unchanged as the result, while a text that
 * does not parse or an unsupported expression is recorded as a failure of the running test.
 */
#include "scalar_call_harness.h"

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "korvel/exec/scalar_functions.h"

namespace korvel::exec::testing {
namespace {

using core::RuntimeValue;
using Result = std::expected<RuntimeValue, EvalError>;

Result evaluate_constant(const cypher::Expr& expr, const core::RuntimeMap& params) {
  if (const auto* literal = std::get_if<cypher::Expr::Literal>(&expr.node)) {
    return std::visit(
        [](const auto& v) -> RuntimeValue {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int64_t>) return RuntimeValue::integer(v);
          else if constexpr (std::is_same_v<T, double>) return RuntimeValue::floating(v);
          else if constexpr (std::is_same_v<T, std::string>) return RuntimeValue::string(v);
          else if constexpr (std::is_same_v<T, bool>) return RuntimeValue::boolean(v);
          else return RuntimeValue::null();
        },
        literal->value);
  }
  if (const auto* parameter = std::get_if<cypher::Expr::Parameter>(&expr.node)) {
    const auto it = params.find(parameter->name);
    if (it == params.end()) return std::unexpected(EvalError{"parameter `$" + parameter->name + "` not provided", expr.span});
    return it->second;
  }
  if (const auto* unary = std::get_if<cypher::Expr::Unary>(&expr.node)) {
    auto operand = evaluate_constant(*unary->operand, params);
    if (!operand || unary->op != cypher::UnaryOp::kNeg) return operand;
    // Negating through unsigned arithmetic avoids signed overflow: 5 becomes -5, and the smallest
    // int64, which has no positive counterpart, wraps back to itself.
    if (const auto* i = operand->get_if<std::int64_t>())
      return RuntimeValue::integer(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(*i)));
    if (const auto* f = operand->get_if<double>()) return RuntimeValue::floating(-*f);
    return RuntimeValue::null();
  }
  if (const auto* list = std::get_if<cypher::Expr::ListLiteral>(&expr.node)) {
    core::RuntimeList items;
    for (const auto& item : list->items) {
      auto v = evaluate_constant(item, params);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return RuntimeValue::list(std::move(items));
  }
  if (const auto* map = std::get_if<cypher::Expr::MapLiteral>(&expr.node)) {
    core::RuntimeMap entries;
    for (const auto& entry : map->entries) {
      auto v = evaluate_constant(*entry.value, params);
      if (!v) return v;
      // When two entries share a key the later one wins, so `{a: 1, a: 2}` would end up with `a`
      // as 2.
      entries.insert_or_assign(entry.key.name, std::move(*v));
    }
    return RuntimeValue::map(std::move(entries));
  }
  if (const auto* call = std::get_if<cypher::Expr::FunctionCall>(&expr.node)) {
    std::string name;
    // A dot goes before each part but the first: `my` and `func` make `my.func`.
    for (const auto& part : call->name) name += (name.empty() ? "" : ".") + part.name;
    std::vector<RuntimeValue> args;
    for (const auto& arg : call->args) {
      auto v = evaluate_constant(arg, params);
      // The first failing argument, from left to right, ends the walk before the function is
      // called, so an inner error keeps its own span.
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    return call_scalar_function(name, std::move(args), expr.span);
  }
  ADD_FAILURE() << "the scalar function tests evaluate constant expressions only";
  return RuntimeValue::null();
}

}  // namespace

Result run_return(std::string_view query, const core::RuntimeMap& params) {
  auto statement = cypher::parse_query(query);
  if (!statement) {
    ADD_FAILURE() << query << ": " << statement.error().display();
    return RuntimeValue::null();
  }
  // The text has to begin with a `RETURN` clause; later clauses and items are not evaluated.
  const auto& clause = statement->first.clauses.front();
  return evaluate_constant(clause.as<cypher::Clause::Return>().projection.items.front().expr, params);
}

}  // namespace korvel::exec::testing
