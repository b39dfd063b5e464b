/*
 * Compiles a filter map into one boolean expression tree over `node`. Each property contributes
 * one term: an IN for a list, a joined group of comparisons for a condition map, an equality for
 * the rest. The terms are chained with AND in map order. Operands pass through one converter,
 * which refuses nulls and unsupported kinds at any nesting depth, and the first error ends the
 * whole compilation.
 */
#include "korvel/procedures/filter_map.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "korvel/base/ascii_text.h"
#include "korvel/cypher/clause.h"
#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {
namespace {

using cypher::BinaryOp;
using cypher::Expr;

// The nodes built here come from option values and have no place in the query text, so they share
// an empty span.
constexpr cypher::Span kNoSpan{0, 0};

Expr literal(cypher::LiteralValue value) { return Expr(Expr::Literal{std::move(value)}, kNoSpan); }

Expr binary(BinaryOp op, Expr left, Expr right) {
  return Expr(Expr::Binary{op, std::move(left), std::move(right)}, kNoSpan);
}

Expr in_list(std::string_view property, Expr list) {
  return Expr(Expr::In{node_property_expr(property), std::move(list)}, kNoSpan);
}

// Joins `term` onto the chain built so far: ((a AND b) AND c) ...
void and_onto(std::optional<Expr>& chain, Expr term) {
  chain = chain ? binary(BinaryOp::kAnd, std::move(*chain), std::move(term)) : std::move(term);
}

std::optional<BinaryOp> comparison(std::string_view op) {
  if (op == "eq") return BinaryOp::kEq;
  if (op == "ne") return BinaryOp::kNe;
  if (op == "gt") return BinaryOp::kGt;
  if (op == "gte") return BinaryOp::kGe;
  if (op == "lt") return BinaryOp::kLt;
  if (op == "lte") return BinaryOp::kLe;
  return std::nullopt;
}

// Builds the comparisons of one property as a single term. The chain is set by the time it is
// returned, because an empty map is refused first and each pass of the loop either adds a term or
// returns an error.
exec::ExecResult<Expr> condition_map_term(const std::string& property, const core::RuntimeMap& conditions) {
  if (conditions.empty())
    return std::unexpected(make_arg_error(fmt::format(
        "`filter` `{}`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)", property)));
  std::optional<Expr> chain;
  for (const auto& [key, operand] : conditions) {
    // Only the comparison with operator names ignores case; the map keys stay distinct. A map with
    // both `GT: 1` and `gt: 5` therefore gives two comparisons joined by AND.
    const std::string op = base::ascii_lower(key);
    if (op == "in") {
      // Checked here because the converter below accepts scalars too and would let `in: 5`
      // through.
      if (!operand.get_if<core::RuntimeList>())
        return std::unexpected(make_arg_error(fmt::format("`filter` `{}.in` must be a list", property)));
      KORVEL_ASSIGN_OR_RETURN(auto list, filter_value_expr(operand));
      and_onto(chain, in_list(property, std::move(list)));
      continue;
    }
    const auto compare = comparison(op);
    if (!compare)
      return std::unexpected(make_arg_error(fmt::format(
          "`filter` `{}`: unknown operator `{}` (eq|ne|gt|gte|lt|lte|in)", property, op)));
    // A list is a valid operand here as well: `eq: [1, 2]` compares the property with the whole
    // list, unlike `in`, which tests membership.
    KORVEL_ASSIGN_OR_RETURN(auto value, filter_value_expr(operand));
    and_onto(chain, binary(*compare, node_property_expr(property), std::move(value)));
  }
  return std::move(*chain);
}

}  // namespace

Expr node_property_expr(std::string_view name) {
  Expr node(Expr::Variable{cypher::Ident{"node", kNoSpan, false}}, kNoSpan);
  return Expr(Expr::Property{std::move(node), cypher::Ident{std::string(name), kNoSpan, false}}, kNoSpan);
}

exec::ExecResult<Expr> filter_value_expr(const core::RuntimeValue& value) {
  // Nested lists are converted with an explicit stack, so a deeply nested operand cannot
  // exhaust the call stack.
  struct Pending {
    const core::RuntimeList* list;
    std::size_t next = 0;
    std::vector<Expr> items;
  };
  // Has three outcomes: an error, a finished literal, or nullopt for a list, which tells the
  // caller to descend into it.
  auto scalar = [](const core::RuntimeValue& v) -> exec::ExecResult<std::optional<Expr>> {
    switch (v.kind()) {
      case core::RuntimeKind::Null:
        return std::unexpected(make_arg_error(
            "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"));
      case core::RuntimeKind::Bool: return literal(*v.get_if<bool>());
      case core::RuntimeKind::Integer: return literal(*v.get_if<std::int64_t>());
      case core::RuntimeKind::Float: return literal(*v.get_if<double>());
      case core::RuntimeKind::String: return literal(*v.get_if<std::string>());
      case core::RuntimeKind::List: return std::nullopt;
      default:
        return std::unexpected(make_arg_error("`filter` values must be scalars (string/number/bool) or lists of them"));
    }
  };
  KORVEL_ASSIGN_OR_RETURN(auto top, scalar(value));
  if (top) return std::move(*top);
  std::vector<Pending> stack;
  stack.push_back(Pending{.list = value.get_if<core::RuntimeList>(), .next = 0, .items = {}});
  // For [1, [2]] the outer list takes 1, the inner list is pushed and takes 2, then the finished
  // inner literal becomes the second item of the outer one, which is returned when the stack runs
  // empty.
  for (;;) {
    // This reference dies with any push or pop on the stack, so nothing may use it after either;
    // the finished literal takes the items before the pop.
    Pending& p = stack.back();
    if (p.next == p.list->size()) {
      Expr done(Expr::ListLiteral{std::move(p.items)}, kNoSpan);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().items.push_back(std::move(done));
      continue;
    }
    // The position moves on before a nested list is pushed, so the parent resumes after that
    // element instead of entering it again.
    const core::RuntimeValue& element = (*p.list)[p.next++];
    KORVEL_ASSIGN_OR_RETURN(auto item, scalar(element));
    if (item) {
      p.items.push_back(std::move(*item));
    } else {
      stack.push_back(Pending{.list = element.get_if<core::RuntimeList>(), .next = 0, .items = {}});
    }
  }
}

// An absent filter gives nullopt, but an empty map is an error. As an example, {age: {gte: 18, lt:
// 65}, city: 'Oslo'} becomes ((node.age >= 18 AND node.age < 65) AND node.city = 'Oslo').
exec::ExecResult<std::optional<Expr>> parse_filter_map(const core::RuntimeValue* filter) {
  if (!filter) return std::nullopt;
  const auto* map = filter->get_if<core::RuntimeMap>();
  if (!map) return std::unexpected(make_arg_error("`filter` must be a map of property → value or { op: value }"));
  if (map->empty()) return std::unexpected(make_arg_error("`filter` must not be empty"));
  std::optional<Expr> chain;
  for (const auto& [property, condition] : *map) {
    // An empty list is not refused and compiles to an IN over an empty list literal.
    if (condition.get_if<core::RuntimeList>()) {
      KORVEL_ASSIGN_OR_RETURN(auto list, filter_value_expr(condition));
      and_onto(chain, in_list(property, std::move(list)));
    } else if (const auto* conditions = condition.get_if<core::RuntimeMap>()) {
      KORVEL_ASSIGN_OR_RETURN(auto term, condition_map_term(property, *conditions));
      and_onto(chain, std::move(term));
    } else {
      KORVEL_ASSIGN_OR_RETURN(auto value, filter_value_expr(condition));
      and_onto(chain, binary(BinaryOp::kEq, node_property_expr(property), std::move(value)));
    }
  }
  return chain;
}

}  // namespace korvel::procedures
