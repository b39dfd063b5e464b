#include "korvel/exec/path_aggregates/product_aggregate.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeValue;
using Wide = __int128;

constexpr const char* kRowsName = "  rows";  // no query can name it

struct Component {
  const plan::LogicalPlan* plan = nullptr;
  std::set<std::string> names;      // what its rows bind
  std::vector<cypher::Expr> tests;  // the filter conjuncts that read it alone
  std::vector<std::size_t> items;   // the aggregates whose argument it alone gives
};

struct Product {
  std::vector<Component> components;  // in the order the usual execution runs them
  std::optional<std::size_t> group_at;
  std::vector<std::size_t> item_at;  // per aggregate: its component; none for count(*)
  std::vector<bool> multiplied;      // per aggregate: counted per row of the product
};

// The one component every variable of `e` belongs to; none when it reads none or several.
std::optional<std::size_t> component_of(const cypher::Expr& e, const std::vector<Component>& components) {
  std::set<std::string> names;
  plan::expr_variables(e, names);
  if (names.empty()) return std::nullopt;
  std::optional<std::size_t> at;
  for (const std::string& name : names) {
    std::optional<std::size_t> here;
    for (std::size_t c = 0; c < components.size(); ++c)
      if (components[c].names.contains(name)) here = c;
    if (!here || (at && *at != *here)) return std::nullopt;
    at = here;
  }
  return at;
}

void collect_components(const plan::LogicalPlan& p, std::vector<Component>& out) {
  if (const auto* cross = std::get_if<plan::CrossProduct>(&p.node_)) {
    collect_components(*cross->left_, out);
    collect_components(*cross->right_, out);
    return;
  }
  Component c;
  c.plan = &p;
  plan::bound_variables(p, c.names);
  out.push_back(std::move(c));
}

std::optional<Product> find_product(const plan::Aggregate& op) {
  std::vector<cypher::Expr> conjuncts;
  const plan::LogicalPlan* at = op.input_.get();
  while (const auto* f = std::get_if<plan::Filter>(&at->node_)) {
    plan::split_conjuncts(f->predicate_, conjuncts);
    at = f->input_.get();
  }
  if (!at->is<plan::CrossProduct>()) return std::nullopt;
  Product product;
  collect_components(*at, product.components);
  auto& components = product.components;
  for (std::size_t i = 0; i < components.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      for (const std::string& name : components[i].names)
        if (components[j].names.contains(name)) return std::nullopt;
  // Tests and arguments are evaluated once per component row, the usual execution's once per row
  // of the product.
  for (cypher::Expr& c : conjuncts) {
    if (varies_between_evaluations(c)) return std::nullopt;
    auto in = component_of(c, components);
    if (!in) return std::nullopt;
    components[*in].tests.push_back(std::move(c));
  }
  for (const plan::GroupKey& key : op.group_keys_) {
    if (varies_between_evaluations(key.expr_)) return std::nullopt;
    auto in = component_of(key.expr_, components);
    if (!in || (product.group_at && *product.group_at != *in)) return std::nullopt;
    product.group_at = in;
  }
  for (std::size_t i = 0; i < op.aggregates_.size(); ++i) {
    const plan::AggregateCall& call = op.aggregates_[i].call_;
    const cypher::Expr* argument = nullptr;
    bool multiplied = false;
    if (const auto* count = std::get_if<plan::AggregateCall::Count>(&call.call_)) {
      if (!count->argument_) {
        product.item_at.push_back(SIZE_MAX);
        product.multiplied.push_back(true);
        continue;
      }
      argument = &*count->argument_;
      multiplied = !count->distinct_;
    } else if (const auto* min = std::get_if<plan::AggregateCall::Min>(&call.call_)) {
      argument = &min->argument_;
    } else if (const auto* max = std::get_if<plan::AggregateCall::Max>(&call.call_)) {
      argument = &max->argument_;
    } else {
      return std::nullopt;  // sums and collect depend on how often and in which order values come
    }
    if (varies_between_evaluations(*argument)) return std::nullopt;
    auto in = component_of(*argument, components);
    if (!in) return std::nullopt;
    components[*in].items.push_back(i);
    product.item_at.push_back(*in);
    product.multiplied.push_back(multiplied);
  }
  return product;
}

// The component's rows aggregated alone: its own aggregates and its row count, grouped by the
// group keys when it is the group component.
plan::LogicalPlan component_aggregate(const plan::Aggregate& op, const Component& c, bool grouped) {
  plan::LogicalPlan input = plan::clone_plan(*c.plan);
  // One Filter of all the component's tests, which evaluates each on every row as the Filter over
  // the product does (stacked Filters would skip a test on rows an earlier one drops, and so an
  // error the product's rows meet).
  if (std::optional<cypher::Expr> test = plan::conjoin(c.tests))
    input = plan::LogicalPlan(plan::Filter{std::move(*test), std::move(input)});
  plan::Aggregate agg;
  if (grouped) agg.group_keys_ = op.group_keys_;
  agg.aggregates_.push_back(plan::AggregateItem{kRowsName, plan::AggregateCall{plan::AggregateCall::Count{}}});
  for (std::size_t i : c.items) agg.aggregates_.push_back(op.aggregates_[i]);
  agg.input_ = std::move(input);
  return plan::LogicalPlan(std::move(agg));
}

// A product of counts, held at 2^63 once past it: any count past the integer range is as good.
Wide times(Wide a, Wide b) {
  constexpr Wide kPast = static_cast<Wide>(1) << 63;
  const Wide n = a * b;  // both at most 2^63: no overflow
  return n > kPast ? kPast : n;
}

std::int64_t rows_of(const Row& row) { return *row.at(kRowsName).get_if<std::int64_t>(); }

}  // namespace

ExecResult<std::optional<RowList>> aggregate_over_product(const plan::Aggregate& op, const ExecutionContext& cx) {
  if (cx.outer != nullptr || current_row_cap()) return std::nullopt;
  std::optional<Product> product = find_product(op);
  if (!product) return std::nullopt;
  const auto& components = product->components;
  // Each component runs as the usual execution would run it, its aggregate over factors included.
  std::vector<RowList> results;
  for (std::size_t c = 0; c < components.size(); ++c) {
    plan::LogicalPlan plan = component_aggregate(op, components[c], product->group_at == c);
    auto rows = walker::box_execute(plan, cx.snapshot, cx.params, nullptr, cx.procedures);
    if (!rows) {
      // An argument or test that fails on a component's row may or may not be met by the usual
      // execution, which decides then.
      if (rows.error().get_if<ExecError::Eval>() != nullptr) return std::nullopt;
      return std::unexpected(std::move(rows).error());
    }
    results.push_back(std::move(*rows));
  }
  // The rows of every component but the group one (whose rows are per group), and of every
  // component but one more.
  std::vector<Wide> rows(components.size(), 0);
  for (std::size_t c = 0; c < components.size(); ++c)
    if (product->group_at != c) rows[c] = rows_of(results[c].front());
  auto others = [&](std::size_t skip1, std::size_t skip2) {
    Wide n = 1;
    for (std::size_t c = 0; c < components.size(); ++c)
      if (c != skip1 && c != skip2) n = times(n, rows[c]);
    return n;
  };
  const std::size_t g = product->group_at.value_or(SIZE_MAX);
  const bool empty = others(g, SIZE_MAX) == 0;
  // An empty product has no groups, and without keys one row of empty aggregates.
  if (empty && product->group_at) return RowList{};
  std::vector<const Row*> groups;
  if (product->group_at) {
    for (const Row& row : results[g]) groups.push_back(&row);
  } else {
    groups.push_back(nullptr);
  }
  RowList out;
  out.reserve(groups.size());
  for (const Row* group : groups) {
    Row row;
    for (const plan::GroupKey& key : op.group_keys_) row.insert_or_assign(key.name_, group->at(key.name_));
    const Wide group_rows = group != nullptr ? rows_of(*group) : 1;
    for (std::size_t i = 0; i < op.aggregates_.size(); ++i) {
      const std::string& name = op.aggregates_[i].name_;
      const std::size_t at = product->item_at[i];
      if (empty) {
        // Over no rows: what the component's aggregate over no rows gives, 0 for counts.
        if (product->multiplied[i] || std::holds_alternative<plan::AggregateCall::Count>(op.aggregates_[i].call_.call_))
          row.insert_or_assign(name, RuntimeValue::integer(0));
        else
          row.insert_or_assign(name, RuntimeValue::null());
        continue;
      }
      Wide n = 0;
      if (at == SIZE_MAX) {
        n = times(group_rows, others(g, SIZE_MAX));
      } else {
        const Row& source = at == g ? *group : results[at].front();
        if (!product->multiplied[i]) {
          row.insert_or_assign(name, source.at(name));
          continue;
        }
        // The group's own count is per group already; another side's is met once per group row.
        const Wide counted = *source.at(name).get_if<std::int64_t>();
        n = at == g ? times(counted, others(g, SIZE_MAX)) : times(times(counted, group_rows), others(g, at));
      }
      // A count past the integer range is left to the usual execution, which reports what it does.
      if (n > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      row.insert_or_assign(name, RuntimeValue::integer(static_cast<std::int64_t>(n)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace korvel::exec
