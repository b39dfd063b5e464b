// FOREACH and its body executor: write operators over an Argument or Empty leaf, run bottom-up
// along the body's chain.
#include <fmt/format.h>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {
namespace {

// Runs a FOREACH for one input row, for its effect on the staged writes. foreach_list evaluates
// the list, and execute_foreach then runs the body once per element through execute_foreach_body,
// which flattens the body plan into a chain and feeds the rows of one operator to the next.
// body_input doubles as the list of permitted operators: null means the operator may not stand in
// a body. A FOREACH inside a body comes back to execute_foreach through run_body_operator, with
// the depth counted in the shared WriteRun.
const plan::LogicalPlan* body_input(const plan::LogicalPlan& plan) {
  if (const auto* op = std::get_if<plan::Create>(&plan.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Merge>(&plan.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Set>(&plan.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Remove>(&plan.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Delete>(&plan.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Foreach>(&plan.node_)) return op->input_.get();
  return nullptr;
}

// One body operator over its child rows.
ExecResult<RowList> run_body_operator(const plan::LogicalPlan& plan, RowList rows, WriteRun& run) {
  RowList out;
  out.reserve(rows.size());
  // One operator handles all its rows before the next operator starts, so a later operator runs
  // against everything this one staged. A MERGE may add several rows for one input row.
  for (core::Row& row : rows) {
    if (const auto* op = std::get_if<plan::Create>(&plan.node_)) {
      KORVEL_TRY(check_deadline());
      KORVEL_ASSIGN_OR_RETURN(core::Row created, execute_create(op->elements_, std::move(row), run));
      out.push_back(std::move(created));
    } else if (const auto* op = std::get_if<plan::Merge>(&plan.node_)) {
      KORVEL_ASSIGN_OR_RETURN(RowList merged, execute_merge(*op, row, run));
      for (core::Row& r : merged) out.push_back(std::move(r));
    } else if (const auto* op = std::get_if<plan::Set>(&plan.node_)) {
      KORVEL_ASSIGN_OR_RETURN(core::Row updated, execute_set(op->items_, std::move(row), run));
      out.push_back(std::move(updated));
    } else if (const auto* op = std::get_if<plan::Remove>(&plan.node_)) {
      KORVEL_ASSIGN_OR_RETURN(core::Row updated, execute_remove(op->items_, std::move(row), run));
      out.push_back(std::move(updated));
    } else if (const auto* op = std::get_if<plan::Delete>(&plan.node_)) {
      KORVEL_TRY(execute_delete(*op, row, run));
      out.push_back(std::move(row));
    } else {
      // body_input lets only six kinds into the chain, so what remains here is a FOREACH. A kind
      // added there needs its own branch above. The inner FOREACH gives back no bindings: the row
      // goes on as it came, also when the list is null.
      const auto& foreach = plan.as<plan::Foreach>();
      KORVEL_ASSIGN_OR_RETURN(auto list, foreach_list(foreach, row, run.params()));
      if (list) KORVEL_TRY(execute_foreach(*list, foreach.variable_, *foreach.body_, row, run));
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

ExecResult<std::optional<core::RuntimeList>> foreach_list(const plan::Foreach& op, const core::Row& row,
                                                          const Params& params) {
  KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(op.list_, row, params));
  if (value.is_null()) return std::optional<core::RuntimeList>{};
  auto* list = value.get_if<core::RuntimeList>();
  if (list == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("FOREACH requires a list; got {}", value.type_name())));
  }
  return std::optional<core::RuntimeList>(std::move(*list));
}

ExecResult<RowList> execute_foreach_body(const plan::LogicalPlan& plan, const core::Row& row, WriteRun& run) {
  // The chain from the top operator down to the leaf; the first operator that may not stand in a
  // body is refused before anything below it runs.
  std::vector<const plan::LogicalPlan*> chain;
  const plan::LogicalPlan* at = &plan;
  while (true) {
    if (at->is<plan::Argument>() || at->is<plan::Empty>()) break;
    const plan::LogicalPlan* below = body_input(*at);
    if (below == nullptr) {
      return std::unexpected(ExecError::runtime(
          fmt::format("operator `{}` is not allowed in a FOREACH body", plan::operator_name(*at))));
    }
    // The leaf is not pushed, so a body that is only a leaf hands its row back unchanged.
    chain.push_back(at);
    at = below;
  }
  // The row count can grow along the chain: a MERGE that matches three nodes turns this one row
  // into three, and a SET above it then runs three times.
  RowList rows{row};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    KORVEL_ASSIGN_OR_RETURN(rows, run_body_operator(**it, std::move(rows), run));
  }
  return rows;
}

ExecResult<void> execute_foreach(const core::RuntimeList& list, const std::string& variable,
                                 const plan::LogicalPlan& body, const core::Row& row, WriteRun& run) {
  // The count is raised before it is compared, so level 128 still runs and level 129 is refused.
  if (!run.enter_nested()) {
    return std::unexpected(ExecError::runtime("FOREACH bodies and writing subqueries nest too deeply"));
  }
  // Lowers the depth on every way out, including the early returns inside the loop.
  struct Leave {
    WriteRun& run;
    ~Leave() { run.leave_nested(); }
  } leave{run};
  core::Row working = row;
  for (const core::RuntimeValue& element : list) {
    KORVEL_TRY(check_deadline());
    // A fresh copy per element keeps what the body binds for one element out of the next. The loop
    // variable hides an outer binding of the same name in this copy only.
    core::Row body_row = working;
    body_row.insert_or_assign(variable, element);
    KORVEL_ASSIGN_OR_RETURN(RowList produced, execute_foreach_body(body, body_row, run));
    // The back() calls below need at least one row.
    if (produced.empty()) continue;
    // Only the names the FOREACH received carry over: the next element sees changed outer
    // bindings, never the loop variable or what the body bound.
    for (auto& [name, value] : working) {
      // The last row produced decides. With `n` bound outside, the list [1, 2] and a body that
      // sets a property of `n` to the element, the second pass starts from the `n` that already
      // holds 1.
      auto changed = produced.back().find(name);
      if (changed != produced.back().end() && name != variable) value = changed->second;
    }
  }
  return {};
}

}  // namespace korvel::exec
