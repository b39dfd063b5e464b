// The write executor's walk. A subtree without a write operator goes whole to the read executor,
// over a snapshot taken when it starts, so it sees every write staged before it. Operators with a
// write at or below them run here: the chain of single-input operators from the top down to the
// first operator that is not one is collected first and then run bottom-up, so a long chain of
// clauses costs no native stack; only binary operators and subqueries recurse, boundedly.
#include <unordered_map>
#include <unordered_set>

#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/pattern_probe.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/values/regex_match.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {
namespace {

using plan::LogicalPlan;

// The plan nodes whose subtree (subplans and bodies included) holds a write operator, found in
// one walk of the whole plan.
std::unordered_set<const LogicalPlan*> writing_nodes(const LogicalPlan& root) {
  std::unordered_set<const LogicalPlan*> writing;
  std::vector<std::pair<const LogicalPlan*, bool>> stack{{&root, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    stack.pop_back();
    if (!expanded) {
      stack.emplace_back(node, true);
      for (const LogicalPlan* child : plan::plan_children(*node)) stack.emplace_back(child, false);
      continue;
    }
    bool writes = plan::is_write_operator(*node);
    for (const LogicalPlan* child : plan::plan_children(*node)) writes = writes || writing.contains(child);
    if (writes) writing.insert(node);
  }
  return writing;
}

// The input of an operator this executor runs over a single input, or null.
const LogicalPlan* single_input(const LogicalPlan& p) {
  return std::visit(
      [](const auto& op) -> const LogicalPlan* {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, plan::Create> || std::is_same_v<T, plan::Merge> || std::is_same_v<T, plan::Set> ||
                      std::is_same_v<T, plan::Remove> || std::is_same_v<T, plan::Delete> ||
                      std::is_same_v<T, plan::Foreach> || std::is_same_v<T, plan::Filter> ||
                      std::is_same_v<T, plan::Project> || std::is_same_v<T, plan::Aggregate> ||
                      std::is_same_v<T, plan::TopN> || std::is_same_v<T, plan::Distinct> ||
                      std::is_same_v<T, plan::Unwind> || std::is_same_v<T, plan::Expand> ||
                      std::is_same_v<T, plan::NodeById> || std::is_same_v<T, plan::NodeByPropertyValue> ||
                      std::is_same_v<T, plan::Apply> || std::is_same_v<T, plan::SemiApply> ||
                      std::is_same_v<T, plan::PatternList>) {
          return op.input_.get();
        } else {
          return nullptr;
        }
      },
      p.node_);
}

class Walk {
 public:
  Walk(WriteRun& run, const LogicalPlan& root) : run_(run), writing_(writing_nodes(root)) {
    plan::collect_referenced_variables(root, referenced_);
  }

  ExecResult<RowList> run(const LogicalPlan& root) {
    std::vector<const LogicalPlan*> chain;
    const LogicalPlan* at = &root;
    while (writing_.contains(at)) {
      const LogicalPlan* input = single_input(*at);
      // Only an operator whose own input holds the write runs here; one whose write sits in a
      // subplan over a read input still does when that subplan is a writing subquery.
      if (input == nullptr) break;
      chain.push_back(at);
      at = input;
    }
    // SKIP and LIMIT are known before anything below them runs, so a bad parameter fails the
    // query before a single write is staged.
    for (const LogicalPlan* op : chain) {
      if (const auto* top = std::get_if<plan::TopN>(&op->node_)) {
        KORVEL_ASSIGN_OR_RETURN(std::uint64_t skip, eval_int_param(top->skip_, run_.params(), "SKIP"));
        KORVEL_ASSIGN_OR_RETURN(std::uint64_t limit, eval_int_param(top->limit_, run_.params(), "LIMIT"));
        paging_.insert_or_assign(op, std::pair{skip, limit});
      }
    }
    KORVEL_ASSIGN_OR_RETURN(RowList rows, base(*at));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      KORVEL_ASSIGN_OR_RETURN(rows, apply(**it, std::move(rows)));
    }
    return rows;
  }

 private:
  // Inside a writing subquery the read executor's Argument leaves yield the outer row of the
  // subquery run in progress.
  ExecResult<RowList> read(const LogicalPlan& p) { return read(p, outer_); }
  ExecResult<RowList> read(const LogicalPlan& p, const core::Row* outer) {
    const std::unique_ptr<read::Snapshot> snapshot = run_.staged_snapshot();
    return walker::execute(p, *snapshot, run_.params(), outer, referenced_, run_.procedures());
  }

  ExecResult<RowList> base(const LogicalPlan& p) {
    if (!writing_.contains(&p)) return read(p);
    const bool binary = p.is<plan::CrossProduct>() || p.is<plan::Union>() || p.is<plan::HashJoin>() ||
                        p.is<plan::HashSemiJoin>();
    if (!binary) return read(p);  // a write the read executor refuses
    if (!run_.enter_nested()) return std::unexpected(ExecError::runtime("write query nests too deeply"));
    struct Leave {
      WriteRun& run;
      ~Leave() { run.leave_nested(); }
    } leave{run_};
    if (const auto* op = std::get_if<plan::CrossProduct>(&p.node_)) {
      KORVEL_ASSIGN_OR_RETURN(RowList left, run(*op->left_));
      KORVEL_ASSIGN_OR_RETURN(RowList right, run(*op->right_));
      return cross_product(left, right);
    }
    // Left before right, so that reads on the right see the writes of the left.
    if (const auto* op = std::get_if<plan::HashJoin>(&p.node_)) {
      KORVEL_ASSIGN_OR_RETURN(RowList left, run(*op->left_));
      KORVEL_ASSIGN_OR_RETURN(RowList right, run(*op->right_));
      return hash_join_rows(std::move(left), std::move(right), *op, run_.params());
    }
    if (const auto* op = std::get_if<plan::HashSemiJoin>(&p.node_)) {
      KORVEL_ASSIGN_OR_RETURN(RowList left, run(*op->left_));
      KORVEL_ASSIGN_OR_RETURN(RowList right, run(*op->right_));
      return hash_semi_join_rows(std::move(left), std::move(right), *op, run_.params());
    }
    const auto& op = p.as<plan::Union>();
    KORVEL_ASSIGN_OR_RETURN(RowList left, run(*op.left_));
    KORVEL_ASSIGN_OR_RETURN(RowList right, run(*op.right_));
    return union_rows(std::move(left), std::move(right), op.all_);
  }

  static RowList cross_product(const RowList& left, const RowList& right) {
    RowList out;
    out.reserve(left.size() * right.size());
    for (const core::Row& l : left) {
      for (const core::Row& r : right) {
        core::Row row = l;
        for (const auto& [name, value] : r) row.insert_or_assign(name, value);
        out.push_back(std::move(row));
      }
    }
    return out;
  }

  SubplanRunner reader(const LogicalPlan& subplan) {
    return [this, &subplan](const core::Row& outer) { return read(subplan, &outer); };
  }

  // Runs `p` over the rows of its input.
  ExecResult<RowList> apply(const LogicalPlan& p, RowList rows) {
    const Params& params = run_.params();
    if (const auto* op = std::get_if<plan::Create>(&p.node_)) {
      return per_row(std::move(rows), [&](core::Row row) { return execute_create(op->elements_, std::move(row), run_); });
    }
    if (const auto* op = std::get_if<plan::Merge>(&p.node_)) {
      RowList out;
      for (const core::Row& row : rows) {
        KORVEL_TRY(check_deadline());
        KORVEL_ASSIGN_OR_RETURN(RowList merged, execute_merge(*op, row, run_));
        for (core::Row& r : merged) out.push_back(std::move(r));
      }
      return out;
    }
    if (const auto* op = std::get_if<plan::Set>(&p.node_)) return set_rows(op->items_, std::move(rows));
    if (const auto* op = std::get_if<plan::Remove>(&p.node_)) {
      return per_row(std::move(rows), [&](core::Row row) { return execute_remove(op->items_, std::move(row), run_); });
    }
    if (const auto* op = std::get_if<plan::Delete>(&p.node_)) {
      return per_row(std::move(rows), [&](core::Row row) -> ExecResult<core::Row> {
        KORVEL_TRY(execute_delete(*op, row, run_));
        return row;
      });
    }
    if (const auto* op = std::get_if<plan::Foreach>(&p.node_)) {
      return per_row(std::move(rows), [&](core::Row row) -> ExecResult<core::Row> {
        KORVEL_ASSIGN_OR_RETURN(auto list, foreach_list(*op, row, params));
        if (list) KORVEL_TRY(execute_foreach(*list, op->variable_, *op->body_, row, run_));
        return row;
      });
    }
    if (const auto* op = std::get_if<plan::Apply>(&p.node_)) {
      if (!writing_.contains(op->subplan_.get())) {
        std::set<std::string> subplan_names;
        if (op->optional_) plan::bound_variables(*op->subplan_, subplan_names);
        return apply_rows(std::move(rows), op->optional_, subplan_names, reader(*op->subplan_));
      }
      return writing_subquery(*op, std::move(rows));
    }
    if (const auto* op = std::get_if<plan::SemiApply>(&p.node_)) {
      if (writing_.contains(op->subplan_.get())) return read(p);  // refused there
      return semi_apply_rows(std::move(rows), op->anti_, reader(*op->subplan_));
    }
    if (const auto* op = std::get_if<plan::PatternList>(&p.node_)) {
      if (writing_.contains(op->subplan_.get())) return read(p);
      return pattern_list_rows(std::move(rows), op->alias_, op->projection_, params, reader(*op->subplan_));
    }
    if (const auto* op = std::get_if<plan::Filter>(&p.node_)) return filter_rows(std::move(rows), op->predicate_, params);
    if (const auto* op = std::get_if<plan::Project>(&p.node_)) return project_rows(rows, *op, params);
    if (const auto* op = std::get_if<plan::Aggregate>(&p.node_)) {
      return exec_aggregate(std::move(rows), op->group_keys_, op->aggregates_, params);
    }
    if (const auto* op = std::get_if<plan::TopN>(&p.node_)) {
      const auto [skip, limit] = paging_.at(&p);
      // Every row's sort keys are evaluated, LIMIT 0 included, so a key that fails to evaluate
      // fails the query whatever the page.
      if (!op->sort_keys_.empty()) {
        KORVEL_ASSIGN_OR_RETURN(rows, sort_rows(std::move(rows), op->sort_keys_, params));
      }
      return top_n_rows(std::move(rows), {}, params, skip, limit);
    }
    if (p.is<plan::Distinct>()) return distinct_rows(std::move(rows));
    if (const auto* op = std::get_if<plan::Unwind>(&p.node_)) return unwind_rows(rows, op->alias_, op->list_, params);
    const std::unique_ptr<read::Snapshot> snapshot = run_.staged_snapshot();
    if (const auto* op = std::get_if<plan::Expand>(&p.node_)) {
      return expand_rows(std::move(rows), *op, *snapshot, params, referenced_);
    }
    if (const auto* op = std::get_if<plan::NodeById>(&p.node_))
      return nodes_by_id(std::move(rows), *op, *snapshot, params, NodeByIdDeadline::kTimeoutUnlabelledOnly);
    return nodes_by_property_value(std::move(rows), p.as<plan::NodeByPropertyValue>(), *snapshot, params);
  }

  // SET row by row, the committed nodes of each slice of rows read ahead in one batch: one pass
  // over the tables instead of a lookup per row, which decodes a large row group for a first few.
  ExecResult<RowList> set_rows(const std::vector<plan::SetItem>& items, RowList rows) {
    constexpr std::size_t kPrefetchRows = 4096;
    RowList out;
    out.reserve(rows.size());
    std::vector<core::NodeId> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % kPrefetchRows == 0 && rows.size() > 1) {
        ids.clear();
        for (std::size_t r = i; r < std::min(rows.size(), i + kPrefetchRows); ++r)
          for (const plan::SetItem& item : items) {
            const std::string& variable = std::visit([](const auto& it) -> const std::string& { return it.variable_; }, item);
            auto bound = rows[r].find(variable);
            if (bound == rows[r].end()) continue;
            if (const core::NodeValue* node = bound->second.node_if()) ids.push_back(node->id_);
          }
        run_.prefetch_nodes(ids);
      }
      KORVEL_TRY(check_deadline());
      KORVEL_ASSIGN_OR_RETURN(core::Row done, execute_set(items, std::move(rows[i]), run_));
      out.push_back(std::move(done));
    }
    run_.forget_prefetched();
    return out;
  }

  template <class Fn>
  ExecResult<RowList> per_row(RowList rows, Fn&& fn) {
    RowList out;
    out.reserve(rows.size());
    for (core::Row& row : rows) {
      KORVEL_TRY(check_deadline());
      KORVEL_ASSIGN_OR_RETURN(core::Row done, fn(std::move(row)));
      out.push_back(std::move(done));
    }
    return out;
  }

  // A CALL subquery that writes, run as a whole query of its own for each input row, reads
  // included: its rows overlaid on that row, or the row once when the subquery returns nothing.
  ExecResult<RowList> writing_subquery(const plan::Apply& op, RowList rows) {
    if (!run_.enter_nested()) return std::unexpected(ExecError::runtime("write query nests too deeply"));
    const core::Row* const enclosing = outer_;
    struct Leave {
      WriteRun& run;
      const core::Row*& outer;
      const core::Row* restored;
      ~Leave() {
        run.leave_nested();
        outer = restored;
      }
    } leave{run_, outer_, enclosing};
    RowList out;
    for (core::Row& row : rows) {
      KORVEL_TRY(check_deadline());
      outer_ = &row;
      KORVEL_ASSIGN_OR_RETURN(RowList produced, run(*op.subplan_));
      outer_ = enclosing;
      if (op.unit_) {
        out.push_back(std::move(row));
        continue;
      }
      for (core::Row& sub : produced) {
        core::Row joined = row;
        for (auto& [name, value] : sub) joined.insert_or_assign(name, std::move(value));
        out.push_back(std::move(joined));
      }
    }
    return out;
  }

  WriteRun& run_;
  std::unordered_set<const LogicalPlan*> writing_;
  // The variables the whole query reads, its write operators included: a read subtree alone does
  // not know that a SET, a MERGE or a RETURN above it reads a relationship it binds, and would
  // leave out the relationship's properties.
  std::set<std::string> referenced_;
  const core::Row* outer_ = nullptr;  // the input row of the writing subquery running, if any
  // SKIP and LIMIT of each TopN this walk runs, resolved before its input.
  std::unordered_map<const LogicalPlan*, std::pair<std::uint64_t, std::uint64_t>> paging_;
};

}  // namespace

ExecResult<std::vector<core::Row>> execute_write(const plan::LogicalPlan& plan, const WriteTarget& target,
                                                 const Params& params) {
  WriteRun run(target, params);
  // Pattern forms read what the query has staged so far.
  const GraphPatternProbe probe(
      [&run](const plan::LogicalPlan& subplan, const core::Row& row, const std::set<std::string>& names) {
        const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
        return walker::execute(subplan, *snapshot, run.params(), &row, names, run.procedures());
      });
  const ScopedPatternProbe installed(probe);
  const ScopedRegexCache regexes;
  Walk walk(run, plan);
  KORVEL_ASSIGN_OR_RETURN(RowList rows, walk.run(plan));
  KORVEL_TRY(check_deleted_nodes_detached(run));
  return rows;
}

}  // namespace korvel::exec
