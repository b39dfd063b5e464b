/*
 * Computes the value of an expression tree for one row by recursive descent. eval_operand
 * dispatches on the kind of node and returns an Operand that either borrows a value already held
 * by the row or the parameters or owns a new one; eval_owned turns it into a value of its own
 * where it has to be stored. The first EvalError travels straight up and ends the walk.
 * Comprehensions and quantifiers evaluate their bodies against a copied row with the loop variable
 * rebound. Pattern forms go to the thread's current probe, so a ScopedPatternProbe must be alive
 * around any evaluation that contains one.
 */
#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/expressions/evaluate.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "korvel/exec/expressions/operand.h"
#include "korvel/exec/expressions/operators.h"
#include "korvel/exec/functions/scalar_functions.h"
#include "korvel/exec/values/value_access.h"
#include "korvel/exec/values/value_depth.h"
#include "korvel/exec/values/value_equality.h"

namespace korvel::exec {

using core::RuntimeValue;
using cypher::Expr;

namespace {

// Holds references only, so the row and the parameters must outlive it and any operand borrowed
// through it.
struct Context {
  const core::Row& row;
  const Params& params;
};

using OperandResult = std::expected<Operand, EvalError>;

OperandResult eval_operand(const Expr& expr, const Context& ctx);

// For results that are stored or handed on, where a borrowed value could be overwritten or die
// before its user.
EvalResult eval_owned(const Expr& expr, const Context& ctx) {
  auto operand = eval_operand(expr, ctx);
  if (!operand) return std::unexpected(std::move(operand.error()));
  return std::move(*operand).take();
}

// Leaves both flags of EvalError unset, so display() adds the prefix and the span to the message.
std::unexpected<EvalError> fail(std::string message, cypher::Span span) {
  return std::unexpected(EvalError{std::move(message), span});
}

// Values built by an expression nest at most as deep as the budget.
OperandResult built(RuntimeValue value, cypher::Span span) {
  // The check runs once the value is complete, on function results, list and map literals and
  // comprehensions, since each can wrap its inputs in a further level.
  if (value_deeper_than(value, kValueDepthBudget)) {
    return fail(fmt::format("value nested deeper than {} levels", kValueDepthBudget), span);
  }
  return Operand::owned(std::move(value));
}

RuntimeValue literal_value(const cypher::LiteralValue& literal) {
  // The case numbers are positions in the LiteralValue variant and must follow its order; a
  // mismatch makes std::get throw. Any remaining alternative is null.
  switch (literal.index()) {
    case 0: return RuntimeValue::integer(std::get<std::int64_t>(literal));
    case 1: return RuntimeValue::floating(std::get<double>(literal));
    case 2: return RuntimeValue::string(std::get<std::string>(literal));
    case 3: return RuntimeValue::boolean(std::get<bool>(literal));
    default: return RuntimeValue::null();
  }
}

// The helpers below are kept out of line so that a deep expression costs one small frame per
// level rather than one frame sized for every kind of expression.

[[gnu::noinline]] OperandResult eval_property(const Expr::Property& e, const Context& ctx) {
  auto target = eval_operand(*e.target, ctx);
  if (!target) return std::unexpected(std::move(target.error()));
  // A borrowed target outlives this call, so a property stored inside it can be borrowed too, and
  // `n.name` with `n` in the row needs no copy. An owned target dies on return, so its property
  // has to be taken out as an owned value.
  if (!target->is_owned()) {
    if (const RuntimeValue* stored = stored_property(target->get(), e.key.name)) return Operand::borrowed(*stored);
    return Operand::owned(property_of_value(target->get(), e.key.name));
  }
  return Operand::owned(property_of_value(std::move(target->owned_value()), e.key.name));
}

[[gnu::noinline]] OperandResult eval_index(const Expr::Index& e, const Context& ctx) {
  auto target = eval_operand(*e.list, ctx);
  if (!target) return std::unexpected(std::move(target.error()));
  auto index = eval_operand(*e.index, ctx);
  if (!index) return std::unexpected(std::move(index.error()));
  // The result is owned because the list may be a temporary that ends with this function.
  return Operand::owned(index_value(target->get(), index->get()));
}

[[gnu::noinline]] OperandResult eval_slice(const Expr::Slice& e, const Context& ctx) {
  auto target = eval_operand(*e.list, ctx);
  if (!target) return std::unexpected(std::move(target.error()));
  // An omitted bound reaches slice_list as a null pointer, which keeps it distinct from a bound
  // that was written and evaluated to a null value.
  std::optional<Operand> from;
  std::optional<Operand> to;
  if (e.from) {
    auto v = eval_operand(**e.from, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    from.emplace(std::move(*v));
  }
  if (e.to) {
    auto v = eval_operand(**e.to, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    to.emplace(std::move(*v));
  }
  return Operand::owned(slice_list(target->get(), from ? &from->get() : nullptr, to ? &to->get() : nullptr));
}

[[gnu::noinline]] OperandResult eval_binary_chain(const Expr& expr, const Context& ctx) {
  // The operators of a left-deep chain, outermost first; the leftmost operand is not a Binary.
  // Folding them from the innermost out keeps the left-to-right order of evaluation.
  constexpr std::size_t kInline = 8;
  const Expr* inline_spine[kInline];
  std::vector<const Expr*> long_spine;
  std::size_t length = 0;
  const Expr* leftmost = &expr;
  while (const auto* binary = std::get_if<Expr::Binary>(&leftmost->node)) {
    if (length < kInline) {
      inline_spine[length] = leftmost;
    } else {
      // Chains of up to eight operators need no allocation. At the ninth, the eight collected so
      // far are copied over, and from then on the vector holds the full chain.
      if (length == kInline) long_spine.assign(inline_spine, inline_spine + kInline);
      long_spine.push_back(leftmost);
    }
    ++length;
    leftmost = &*binary->left;
  }
  // Chosen only after the walk, because push_back may move the vector's storage.
  const Expr* const* spine = length <= kInline ? inline_spine : long_spine.data();

  auto first = eval_operand(*leftmost, ctx);
  if (!first) return std::unexpected(std::move(first.error()));
  Operand acc = std::move(*first);
  // For a - b - c the spine is [(a - b) - c, a - b] and the leftmost operand is a. The loop starts
  // at the last index, computing a - b, then subtracts c at index 0.
  for (std::size_t i = length; i-- > 0;) {
    const Expr& node = *spine[i];
    const auto& binary = std::get<Expr::Binary>(node.node);
    // Evaluated even if `acc` already settles the result, so `false AND $p` fails when `$p` is not
    // provided.
    auto right = eval_operand(*binary.right, ctx);
    if (!right) return std::unexpected(std::move(right.error()));
    auto value = eval_binary(binary.op, std::move(acc), right->get(), node.span);
    if (!value) return std::unexpected(std::move(value.error()));
    acc = Operand::owned(std::move(*value));
  }
  return acc;
}

// A chain of "^" nested to the right (a ^ (b ^ (c ...)), as parentheses or a built tree give it) is
// walked in a loop, as left chains are. The operands are evaluated left to right, then folded from
// the right end.
[[gnu::noinline]] OperandResult eval_power_chain(const Expr& expr, const Context& ctx) {
  // nodes[i] and bases[i] belong to the same operator. For 2 ^ (3 ^ 2) the bases are [2, 3] and
  // the last operand is 2; the fold computes 3 ^ 2 = 9, then 2 ^ 9 = 512.
  std::vector<const Expr*> nodes;
  std::vector<Operand> bases;
  const Expr* rightmost = &expr;
  while (const auto* binary = std::get_if<Expr::Binary>(&rightmost->node)) {
    // Any other operator ends the chain and is evaluated as the last operand, through
    // eval_operand.
    if (binary->op != cypher::BinaryOp::kPow) break;
    auto base = eval_operand(*binary->left, ctx);
    if (!base) return std::unexpected(std::move(base.error()));
    nodes.push_back(rightmost);
    bases.push_back(std::move(*base));
    rightmost = &*binary->right;
  }
  auto last = eval_operand(*rightmost, ctx);
  if (!last) return std::unexpected(std::move(last.error()));
  Operand acc = std::move(*last);
  for (std::size_t i = nodes.size(); i-- > 0;) {
    auto value = eval_binary(cypher::BinaryOp::kPow, std::move(bases[i]), acc.get(), nodes[i]->span);
    if (!value) return std::unexpected(std::move(value.error()));
    acc = Operand::owned(std::move(*value));
  }
  return acc;
}

// True only for at least two powers nested to the right: a ^ (b ^ c) qualifies, while a ^ b and (a
// ^ b) ^ c are left to eval_binary_chain. The node must hold a Binary, or std::get throws.
bool is_power_chain(const Expr& expr) {
  const auto& binary = std::get<Expr::Binary>(expr.node);
  if (binary.op != cypher::BinaryOp::kPow) return false;
  const auto* right = std::get_if<Expr::Binary>(&binary.right->node);
  return right != nullptr && right->op == cypher::BinaryOp::kPow;
}

[[gnu::noinline]] OperandResult eval_function_call(const Expr::FunctionCall& e, const Expr& expr,
                                                   const Context& ctx) {
  // The lookup name is the parts joined with dots and lowered in ASCII only, so the parts `Foo`
  // and `Bar` give "foo.bar"; other bytes stay as they are, independent of locale.
  std::string name;
  for (const auto& part : e.name) {
    // Comparing addresses finds the first part, which gets no dot before it, even if a later part
    // has the same text.
    if (&part != &e.name.front()) name += '.';
    for (char ch : part.name) name += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  std::vector<RuntimeValue> arguments;
  arguments.reserve(e.args.size());
  for (const auto& arg : e.args) {
    auto value = eval_owned(arg, ctx);
    if (!value) return std::unexpected(std::move(value.error()));
    arguments.push_back(std::move(*value));
  }
  auto result = call_scalar_function(name, std::move(arguments), expr.span);
  if (!result) return std::unexpected(std::move(result.error()));
  return built(std::move(*result), expr.span);
}

[[gnu::noinline]] OperandResult eval_case(const Expr::Case& e, const Context& ctx) {
  // With an operand, each WHEN is compared with it; without one, each WHEN is a condition. Arms
  // are tried in order and only the chosen THEN is evaluated, so an error in an arm that is not
  // reached does not surface.
  if (e.operand) {
    auto subject = eval_operand(**e.operand, ctx);
    if (!subject) return std::unexpected(std::move(subject.error()));
    for (const auto& arm : e.arms) {
      auto when = eval_operand(*arm.when, ctx);
      if (!when) return std::unexpected(std::move(when.error()));
      if (runtime_values_equal(subject->get(), when->get())) return eval_operand(*arm.then, ctx);
    }
  } else {
    for (const auto& arm : e.arms) {
      auto when = eval_operand(*arm.when, ctx);
      if (!when) return std::unexpected(std::move(when.error()));
      // A null or non-boolean condition counts as not taken rather than as an error.
      const bool* taken = when->get().get_if<bool>();
      if (taken != nullptr && *taken) return eval_operand(*arm.then, ctx);
    }
  }
  if (e.otherwise) return eval_operand(**e.otherwise, ctx);
  return Operand::owned(RuntimeValue::null());
}

[[gnu::noinline]] OperandResult eval_list_literal(const Expr::ListLiteral& e, const Expr& expr, const Context& ctx) {
  core::RuntimeList items;
  items.reserve(e.items.size());
  for (const auto& item : e.items) {
    auto value = eval_owned(item, ctx);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return built(RuntimeValue::list(std::move(items)), expr.span);
}

[[gnu::noinline]] OperandResult eval_map_literal(const Expr::MapLiteral& e, const Expr& expr, const Context& ctx) {
  core::RuntimeMap entries;
  for (const auto& entry : e.entries) {
    auto value = eval_owned(*entry.value, ctx);
    if (!value) return std::unexpected(std::move(value.error()));
    entries.insert_or_assign(entry.key.name, std::move(*value));  // a repeated key keeps the later value
  }
  return built(RuntimeValue::map(std::move(entries)), expr.span);
}

// The list a comprehension or quantifier walks: Null stays Null (nullptr), a non-list fails.
std::expected<const core::RuntimeList*, EvalError> walked_list(const Operand& list, const Expr& list_expr,
                                                               std::string_view what) {
  // The returned pointer leads into the operand, so the caller must keep that operand alive while
  // it walks the list.
  const RuntimeValue& value = list.get();
  if (value.is_null()) return nullptr;
  const auto* items = value.get_if<core::RuntimeList>();
  if (items == nullptr) return fail(fmt::format("{} requires a list, got {}", what, value.type_name()), list_expr.span);
  return items;
}

[[gnu::noinline]] OperandResult eval_list_comprehension(const Expr::ListComprehension& e, const Expr& expr,
                                                        const Context& ctx) {
  auto list = eval_operand(*e.list, ctx);
  if (!list) return std::unexpected(std::move(list.error()));
  auto items = walked_list(*list, *e.list, "list comprehension");
  if (!items) return std::unexpected(std::move(items.error()));
  if (*items == nullptr) return Operand::owned(RuntimeValue::null());
  // One copy of the row, rebound for each element; evaluation never keeps a reference into it
  // past the element it was made for.
  core::Row inner = ctx.row;
  // Refers to `inner` rather than copying it, which is why each assignment to `slot` is seen by
  // the filter and the projection.
  const Context inner_ctx{inner, ctx.params};
  // This hides an outer binding of the same name within the copy only. The reference is used for
  // the whole loop, during which `inner` changes through `slot` alone.
  auto& slot = inner.insert_or_assign(e.variable.name, RuntimeValue::null()).first->second;
  core::RuntimeList out;
  HeldMemory held;  // the list being built, against the query's budget
  std::size_t step = 0;
  // The walked list belongs to the operand or the outer row, not to `inner`, so in `[x IN x |
  // ...]` rebinding `x` does not disturb the iteration.
  for (const auto& element : **items) {
    // A long list is the whole query's work: a cancel or deadline must not wait for its end.
    if (stop_due(step++)) return std::unexpected(EvalError::stopped(expr.span));
    slot = element;
    if (e.where) {
      auto keep = eval_operand(**e.where, inner_ctx);
      if (!keep) return std::unexpected(std::move(keep.error()));
      // Only a true filter keeps the element; null and non-boolean results drop it.
      const bool* b = keep->get().get_if<bool>();
      if (b == nullptr || !*b) continue;
    }
    if (e.projection) {
      // Has to be an owned value: a projection such as the bare loop variable would borrow from
      // `slot`, which the next element overwrites.
      auto value = eval_owned(**e.projection, inner_ctx);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    } else {
      out.push_back(element);
    }
    // Charged element by element, so a list that breaks the budget fails while it grows and not
    // after it is complete.
    KORVEL_TRY(held.add_for_value(sizeof(RuntimeValue) + estimate_value_bytes(out.back()), expr.span));
  }
  return built(RuntimeValue::list(std::move(out)), expr.span);
}

[[gnu::noinline]] OperandResult eval_list_quantifier(const Expr::ListQuantifier& e, const Context& ctx) {
  auto list = eval_operand(*e.list, ctx);
  if (!list) return std::unexpected(std::move(list.error()));
  auto items = walked_list(*list, *e.list, "list quantifier");
  if (!items) return std::unexpected(std::move(items.error()));
  if (*items == nullptr) return Operand::owned(RuntimeValue::null());
  core::Row inner = ctx.row;
  const Context inner_ctx{inner, ctx.params};
  auto& slot = inner.insert_or_assign(e.variable.name, RuntimeValue::null()).first->second;
  // Counted for kSingle only; the other quantifiers need no more than `saw_null`.
  std::size_t trues = 0;
  bool saw_null = false;
  std::size_t step = 0;
  for (const auto& element : **items) {
    if (stop_due(step++)) return std::unexpected(EvalError::stopped(e.list->span));
    slot = element;
    auto verdict = eval_operand(*e.predicate, inner_ctx);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    const bool* b = verdict->get().get_if<bool>();
    // A non-boolean verdict is treated like null: undecided, but not an error.
    if (b == nullptr) {
      saw_null = true;
      continue;
    }
    // A deciding verdict returns at once, even after a null: under kAll the verdicts null, false
    // give false. Later elements are then not evaluated, so their errors do not surface.
    switch (e.quantifier) {
      case cypher::Quantifier::kAll:
        if (!*b) return Operand::owned(RuntimeValue::boolean(false));
        break;
      case cypher::Quantifier::kAny:
        if (*b) return Operand::owned(RuntimeValue::boolean(true));
        break;
      case cypher::Quantifier::kNone:
        if (*b) return Operand::owned(RuntimeValue::boolean(false));
        break;
      case cypher::Quantifier::kSingle:
        // The second true already rules out a single match.
        if (*b && ++trues == 2) return Operand::owned(RuntimeValue::boolean(false));
        break;
    }
  }
  // Reached when no element decided the result. An empty list therefore gives true for kAll and
  // kNone and false for kAny and kSingle, and a null seen on the way makes the result null.
  switch (e.quantifier) {
    case cypher::Quantifier::kAll:
    case cypher::Quantifier::kNone:
      return Operand::owned(saw_null ? RuntimeValue::null() : RuntimeValue::boolean(true));
    case cypher::Quantifier::kAny:
      return Operand::owned(saw_null ? RuntimeValue::null() : RuntimeValue::boolean(false));
    case cypher::Quantifier::kSingle:
      break;
  }
  // Fewer than two trues: a null predicate could have been the one true or the second.
  return Operand::owned(saw_null ? RuntimeValue::null() : RuntimeValue::boolean(trues == 1));
}

// Not owned, and separate for each thread: a probe installed on one thread is not seen by
// evaluation on another.
thread_local const PatternProbe* t_probe = nullptr;

[[gnu::noinline]] OperandResult eval_pattern_form(const Expr& expr, const Context& ctx) {
  if (t_probe == nullptr) return fail("a pattern expression can only be evaluated while a query reads the graph", expr.span);
  // Inside a comprehension or quantifier ctx.row is the inner row, so the pattern can use the loop
  // variable.
  auto value = t_probe->answer(expr, ctx.row, ctx.params);
  if (!value) return std::unexpected(std::move(value.error()));
  return Operand::owned(std::move(*value));
}

OperandResult eval_operand(const Expr& expr, const Context& ctx) {
  // The case numbers are positions in the Expr::Node variant. Reordering its alternatives means
  // renumbering here, since the assertion after this function checks only their count.
  switch (expr.node.index()) {
    case 0:  // Literal
      return Operand::owned(literal_value(std::get<Expr::Literal>(expr.node).value));
    case 1: {  // Variable
      const auto& name = std::get<Expr::Variable>(expr.node).identifier.name;
      const auto it = ctx.row.find(name);
      if (it == ctx.row.end()) return fail(fmt::format("binding `{}` not bound", name), expr.span);
      // Borrowed from the row, so the operand holds only while that binding is neither replaced
      // nor destroyed.
      return Operand::borrowed(it->second);
    }
    case 2: {  // Parameter
      const auto& name = std::get<Expr::Parameter>(expr.node).name;
      const auto it = ctx.params.find(name);
      if (it == ctx.params.end()) return fail(fmt::format("parameter `${}` not provided", name), expr.span);
      return Operand::borrowed(it->second);
    }
    case 3: return eval_property(std::get<Expr::Property>(expr.node), ctx);
    case 4: return eval_index(std::get<Expr::Index>(expr.node), ctx);
    case 5: return eval_slice(std::get<Expr::Slice>(expr.node), ctx);
    case 6: {  // Unary
      const auto& e = std::get<Expr::Unary>(expr.node);
      auto operand = eval_operand(*e.operand, ctx);
      if (!operand) return std::unexpected(std::move(operand.error()));
      auto value = eval_unary(e.op, operand->get(), expr.span);
      if (!value) return std::unexpected(std::move(value.error()));
      return Operand::owned(std::move(*value));
    }
    // A single power, or one nested to the left, also goes through eval_binary_chain.
    case 7: return is_power_chain(expr) ? eval_power_chain(expr, ctx) : eval_binary_chain(expr, ctx);
    case 8: {  // In
      const auto& e = std::get<Expr::In>(expr.node);
      auto element = eval_operand(*e.element, ctx);
      if (!element) return std::unexpected(std::move(element.error()));
      auto list = eval_operand(*e.list, ctx);
      if (!list) return std::unexpected(std::move(list.error()));
      return Operand::owned(list_contains(element->get(), list->get()));
    }
    case 9: {  // StringPredicate
      const auto& e = std::get<Expr::StringPredicate>(expr.node);
      auto left = eval_operand(*e.left, ctx);
      if (!left) return std::unexpected(std::move(left.error()));
      auto right = eval_operand(*e.right, ctx);
      if (!right) return std::unexpected(std::move(right.error()));
      return Operand::owned(string_predicate(e.op, left->get(), right->get()));
    }
    case 10: {  // IsNull
      const auto& e = std::get<Expr::IsNull>(expr.node);
      auto operand = eval_operand(*e.operand, ctx);
      if (!operand) return std::unexpected(std::move(operand.error()));
      // The comparison flips the answer for the negated form: a null operand gives true != false,
      // so true, for IS NULL, and true != true, so false, for IS NOT NULL.
      return Operand::owned(RuntimeValue::boolean(operand->get().is_null() != e.negated));
    }
    case 11: return eval_function_call(std::get<Expr::FunctionCall>(expr.node), expr, ctx);
    case 12: return eval_case(std::get<Expr::Case>(expr.node), ctx);
    case 13:  // ExistsPattern
    case 14:  // ExistsSubquery
      return eval_pattern_form(expr, ctx);
    case 15: return eval_list_literal(std::get<Expr::ListLiteral>(expr.node), expr, ctx);
    case 16: return eval_map_literal(std::get<Expr::MapLiteral>(expr.node), expr, ctx);
    case 17: return eval_list_comprehension(std::get<Expr::ListComprehension>(expr.node), expr, ctx);
    case 18:  // PatternComprehension
      return eval_pattern_form(expr, ctx);
    case 19: return eval_list_quantifier(std::get<Expr::ListQuantifier>(expr.node), ctx);
    default:  // Star
      return fail("`*` is only valid inside `count(*)`", expr.span);
  }
}

// Indexes 0 to 19 have their own cases and 20 falls to the default. A further kind stops the build
// here instead of being reported as a misplaced `*`.
static_assert(std::variant_size_v<Expr::Node> == 21, "every expression kind is evaluated above");

}  // namespace

// The result is owned, so it stays valid after the row and the parameters are gone.
EvalResult evaluate(const Expr& expr, const core::Row& row, const Params& params) {
  return eval_owned(expr, Context{row, params});
}

// Remembers the probe it replaces so that scopes can nest. They must end in reverse order and on
// the thread that opened them, and `probe` must outlive its scope because only its address is
// kept.
ScopedPatternProbe::ScopedPatternProbe(const PatternProbe& probe) : previous_(t_probe) { t_probe = &probe; }
ScopedPatternProbe::~ScopedPatternProbe() { t_probe = previous_; }

// Null when no scope is open on the calling thread.
const PatternProbe* current_pattern_probe() { return t_probe; }

}  // namespace korvel::exec
