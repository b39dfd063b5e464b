#include "korvel/exec/path_aggregates/path_aggregate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_aggregate.h"
#include "korvel/exec/path_aggregates/path_chain.h"
#include "korvel/exec/path_aggregates/path_count.h"
#include "korvel/exec/values/value_key.h"
#include "korvel/exec/values/value_order.h"
#include "korvel/exec/path_aggregates/product_aggregate.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::Row;
using core::RuntimeKind;
using core::RuntimeValue;
using Wide = __int128;

constexpr std::uint32_t kNoRank = UINT32_MAX;
constexpr std::uint32_t kLeftOut = UINT32_MAX - 1;  // a group node on paths that a TopN leaves out
constexpr std::size_t kDeadlineEvery = 65536;
constexpr std::size_t kGrain = 8192;  // nodes per range of the work done side by side
constexpr std::size_t kFewMembers = 4096;  // groups few enough to read their nodes by id

enum class Fn { kCountRows, kCount, kSum, kAvg, kMin, kMax, kCollect };

struct Item {
  Fn fn = Fn::kCountRows;
  const cypher::Expr* argument = nullptr;
  std::size_t at = 0;  // the chain node the argument reads
};

struct Shape {
  std::optional<std::size_t> group_at;  // the chain node the group keys read; none without keys
  std::vector<Item> items;
};

// The chain node `e` reads, when it reads exactly one variable and that is a node of the chain.
std::optional<std::size_t> node_read(const cypher::Expr& e, const Chain& chain) {
  std::set<std::string> names;
  plan::expr_variables(e, names);
  if (names.size() != 1) return std::nullopt;
  return position_of(chain.nodes, *names.begin());
}

std::optional<Shape> shape_of(const plan::Aggregate& op, const Chain& chain) {
  Shape shape;
  for (const plan::GroupKey& key : op.group_keys_) {
    // Keys and arguments are evaluated once per node, the usual execution's once per row.
    if (varies_between_evaluations(key.expr_)) return std::nullopt;
    auto at = node_read(key.expr_, chain);
    if (!at || (shape.group_at && *shape.group_at != *at)) return std::nullopt;
    shape.group_at = at;
  }
  for (const plan::AggregateItem& aggregate : op.aggregates_) {
    Item item;
    const cypher::Expr* argument = nullptr;
    bool distinct = false;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            item.fn = c.argument_ ? Fn::kCount : Fn::kCountRows;
            argument = c.argument_ ? &*c.argument_ : nullptr;
            distinct = c.distinct_;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Sum>) {
            item.fn = Fn::kSum;
            argument = &c.argument_;
            distinct = c.distinct_;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Avg>) {
            item.fn = Fn::kAvg;
            argument = &c.argument_;
            distinct = c.distinct_;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Min>) {
            item.fn = Fn::kMin;
            argument = &c.argument_;
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Max>) {
            item.fn = Fn::kMax;
            argument = &c.argument_;
          } else {
            item.fn = Fn::kCollect;
            argument = &c.argument_;
            distinct = c.distinct_;
          }
        },
        aggregate.call_.call_);
    if (distinct) return std::nullopt;
    // A node of the chain is never null on a path, nor a hop's relationship, nor their `_id`:
    // counting one counts the paths.
    if (item.fn == Fn::kCount && never_null_on_paths(*argument, chain)) {
      item.fn = Fn::kCountRows;
      argument = nullptr;
    }
    if (argument != nullptr) {
      if (varies_between_evaluations(*argument)) return std::nullopt;
      auto at = node_read(*argument, chain);
      if (!at) return std::nullopt;
      item.argument = argument;
      item.at = *at;
    } else {
      item.at = shape.group_at.value_or(0);
    }
    shape.items.push_back(item);
  }
  return shape;
}

// Min and max over values that tie only when they are the same value fold alike in any order.
bool order_free(const std::vector<RuntimeValue>& values) {
  if (values.empty()) return true;
  const RuntimeKind kind = values.front().kind();
  if (kind != RuntimeKind::Bool && kind != RuntimeKind::Integer && kind != RuntimeKind::String &&
      kind != RuntimeKind::Float) {
    return false;
  }
  bool zero = false, negative_zero = false;
  for (const RuntimeValue& v : values) {
    if (v.kind() != kind) return false;
    if (const double* d = v.get_if<double>()) {
      if (std::isnan(*d)) return false;
      if (*d == 0.0) (std::signbit(*d) ? negative_zero : zero) = true;
    }
  }
  return !(zero && negative_zero);
}

// A key value that its value key may not tell apart from another one (0.0 and -0.0), so which
// node's value a group keeps would depend on row order.
bool key_may_differ(const RuntimeValue& v) {
  const RuntimeKind kind = v.kind();
  return kind == RuntimeKind::Float || kind == RuntimeKind::List || kind == RuntimeKind::Map;
}

class Aggregator {
 public:
  Aggregator(const plan::Aggregate& op, const Chain& chain, Shape shape, const ExecutionContext& cx,
             const AggregateTop* top)
      : op_(op), chain_(chain), shape_(std::move(shape)), cx_(cx), factors_(chain, cx) {
    // Only the groups a TopN may keep are then built, their keys evaluated on them alone: so only
    // where no key can fail, as the usual aggregate evaluates every key on every row.
    const bool keys_cannot_fail = std::ranges::all_of(
        op.group_keys_, [&](const plan::GroupKey& key) { return cannot_fail(key.expr_, cx.params); });
    if (top != nullptr && shape_.group_at && keys_cannot_fail) top_ = top_counts(*top);
  }

  ExecResult<std::optional<RowList>> run() {
    const std::size_t k = chain_.hops.size();
    // Relationship uniqueness over one pair of adjacent hops is a correction below.
    if (chain_.distinct_hops.size() > 1) return std::nullopt;
    if (!chain_.distinct_hops.empty()) {
      twice_at_ = chain_.distinct_hops.front().first;
      if (chain_.distinct_hops.front().second != twice_at_ + 1) return std::nullopt;
    }
    // collect keeps every value in row order: the paths are walked in that order, which a chain
    // with branches does not give; its values are read from the label's columns only.
    for (const Item& item : shape_.items)
      if (item.fn == Fn::kCollect && (!chain_.branches.empty() || !factors_.reads_columns(item.at, *item.argument)))
        return std::nullopt;
    // Sums of floats depend on the order they are added in, which only the rows give.
    for (const Item& item : shape_.items)
      if ((item.fn == Fn::kSum || item.fn == Fn::kAvg) && item.argument != nullptr &&
          factors_.kept_column_holds_non_integers(item.at, *item.argument))
        return std::nullopt;
    std::vector<bool> keep(k + 1, false);
    for (const Item& item : shape_.items) {
      if (item.argument == nullptr) continue;
      if (!factors_.reads_columns(item.at, *item.argument)) keep[item.at] = true;
      factors_.read_later(item.at, *item.argument);
    }
    // Keys are read for every group unless a TopN leaves only a few.
    if (shape_.group_at && !top_)
      for (const plan::GroupKey& key : op_.group_keys_) factors_.read_later(*shape_.group_at, key.expr_);
    if (shape_.group_at) {
      const std::size_t g = *shape_.group_at;
      // Keys that name the group's node itself make every group one node; with a TopN on counts
      // above, only the nodes it may keep are then read, by id.
      looked_up_ = top_ && !keep[g] && factors_.looks_up(g) &&
                   std::ranges::any_of(op_.group_keys_, [&](const plan::GroupKey& key) { return names_node(key, g); }) &&
                   std::ranges::all_of(op_.group_keys_, [&](const plan::GroupKey& key) {
                     return names_node(key, g) || factors_.reads_columns(g, key.expr_);
                   });
      if (!looked_up_ && !std::ranges::all_of(op_.group_keys_, [&](const plan::GroupKey& key) {
            return factors_.reads_columns(g, key.expr_);
          })) {
        keep[g] = true;
      }
    }
    KORVEL_ASSIGN_OR_RETURN(bool ok, factors_.build(keep, k, 0));
    if (!ok) return std::nullopt;
    if (!chain_.distinct_hops.empty()) {
      KORVEL_TRY(factors_.for_each_edge_walked_twice(twice_at_, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        twice_.push_back({x, y, z});
      }));
      KORVEL_TRY(factors_.charge().add(twice_.capacity() * sizeof(twice_[0])));
    }
    return shape_.group_at ? grouped(*shape_.group_at) : whole();
  }

 private:
  struct Sums {
    std::vector<Wide> total;   // per node at the target: the argument summed over its paths
    std::vector<Wide> values;  // per node at the target: the non-null values met on its paths
  };
  // Per aggregate: the sums of counting ones, or the best rank of min and max.
  struct Computed {
    Sums sums;
    std::vector<std::uint32_t> best;
    std::vector<RuntimeValue> ranked;  // the values of min or max in ascending order
  };

  std::size_t nodes() const { return factors_.nodes(); }

  bool names_node(const plan::GroupKey& key, std::size_t g) const {
    return key.expr_.is<cypher::Expr::Variable>() && key.expr_.as<cypher::Expr::Variable>().identifier.name == chain_.nodes[g];
  }

  // Per sort key of the TopN: the aggregate it orders by and whether descending. None unless every
  // key is a count of this Aggregate (integers, never null).
  struct TopCounts {
    std::vector<std::pair<std::size_t, bool>> keys;
    std::uint64_t rows = 0;
  };
  std::optional<TopCounts> top_counts(const AggregateTop& top) const {
    if (top.keys == nullptr || top.keys->empty() || top.rows == 0 || top.rows == plan::kNoLimit) return std::nullopt;
    TopCounts out;
    out.rows = top.rows;
    for (const plan::SortKey& key : *top.keys) {
      if (!key.expr_.is<cypher::Expr::Variable>()) return std::nullopt;
      const std::string& name = key.expr_.as<cypher::Expr::Variable>().identifier.name;
      // A name shared with a group key is left to the usual execution.
      if (std::ranges::any_of(op_.group_keys_, [&](const plan::GroupKey& g) { return g.name_ == name; })) return std::nullopt;
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < op_.aggregates_.size(); ++i)
        if (op_.aggregates_[i].name_ == name) found = i;
      if (!found) return std::nullopt;
      const Fn fn = shape_.items[*found].fn;
      if (fn != Fn::kCountRows && fn != Fn::kCount) return std::nullopt;
      out.keys.emplace_back(*found, key.descending_);
    }
    return out;
  }

  // The members the TopN may keep when each is a group of its own: those ranked no lower than its
  // last kept row, ties included, in their given order.
  std::vector<std::uint32_t> top_members(const std::vector<std::uint32_t>& members,
                                         const std::vector<Computed>& computed) const {
    const TopCounts& top = *top_;
    if (members.size() <= top.rows) return members;
    auto before = [&](std::uint32_t a, std::uint32_t b) {
      for (const auto& [i, descending] : top.keys) {
        const Wide x = computed[i].sums.total[a], y = computed[i].sums.total[b];
        if (x != y) return descending ? x > y : x < y;
      }
      return false;
    };
    std::vector<std::uint32_t> ranked = members;
    const auto last = ranked.begin() + static_cast<std::ptrdiff_t>(top.rows - 1);
    std::ranges::nth_element(ranked, last, before);
    const std::uint32_t bound = *last;
    std::vector<std::uint32_t> out;
    for (std::uint32_t n : members)
      if (!before(bound, n)) out.push_back(n);
    return out;
  }

  // The qualifying paths through node n at position `at`.
  Wide through(std::size_t at, std::uint32_t n) const {
    return static_cast<Wide>(factors_.forward(at)[n]) * static_cast<Wide>(factors_.backward(at)[n]);
  }

  // Whether the paths that walk one edge twice can be taken out of a sum carried between the two
  // positions: both must lie on the pair of hops.
  bool correctable(std::size_t from, std::size_t to) const {
    if (twice_.empty()) return true;
    return from >= twice_at_ && from <= twice_at_ + 2 && to >= twice_at_ && to <= twice_at_ + 2;
  }

  // fn(n) for every node, in ranges side by side.
  template <class Fn>
  void each_node(Fn&& fn) const {
    factors_.for_each_range(nodes(), kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t n = begin; n < end; ++n) fn(static_cast<std::uint32_t>(n));
    });
  }

  // Per node at position `to`: the sum over its paths of f of the path's node at position `from`,
  // where `f` holds f per node at `from`. Callers check `correctable` first.
  ExecResult<std::vector<Wide>> carry(const std::vector<Wide>& f, std::size_t from, std::size_t to) {
    std::vector<Wide> u(nodes(), 0);
    if (from == to) {
      each_node([&](std::uint32_t n) { u[n] = f[n] * through(to, n); });
    } else if (from < to) {
      each_node([&](std::uint32_t n) { u[n] = f[n] * static_cast<Wide>(factors_.forward(from)[n]); });
      for (std::size_t h = from; h < to; ++h) {
        std::vector<Wide> next(nodes(), 0);
        if (!factors_.step_by_degrees(h, true, u, next))
          KORVEL_TRY(factors_.carry_sums(h, true, u, next));
        u = std::move(next);
        factors_.weigh(h + 1, u);
      }
      each_node([&](std::uint32_t n) { u[n] *= static_cast<Wide>(factors_.backward(to)[n]); });
    } else {
      each_node([&](std::uint32_t n) {
        u[n] = f[n] * static_cast<Wide>(factors_.weight(from, n)) * static_cast<Wide>(factors_.backward(from)[n]);
      });
      for (std::size_t h = from; h-- > to;) {
        std::vector<Wide> next(nodes(), 0);
        if (!factors_.step_by_degrees(h, false, u, next))
          KORVEL_TRY(factors_.carry_sums(h, false, u, next));
        u = std::move(next);
        if (h != to) factors_.weigh(h, u);  // the weight at `to` is in its forward counts
      }
      each_node([&](std::uint32_t n) { u[n] *= static_cast<Wide>(factors_.forward(to)[n]); });
    }
    // The paths that walk one edge twice are no paths.
    const auto& head = factors_.forward(twice_at_);
    const auto& tail = factors_.backward(twice_at_ + 2);
    for (const auto& path : twice_) {
      u[path[to - twice_at_]] -= f[path[from - twice_at_]] * static_cast<Wide>(head[path[0]]) *
                                 static_cast<Wide>(factors_.weight(twice_at_ + 1, path[1])) *
                                 static_cast<Wide>(factors_.weight(twice_at_ + 2, path[2])) *
                                 static_cast<Wide>(tail[path[2]]);
    }
    return u;
  }

  // The best rank over the paths of each node at `to`, from the ranks of the nodes at `from`.
  ExecResult<std::vector<std::uint32_t>> carry_best(std::vector<std::uint32_t> r, std::size_t from, std::size_t to,
                                                    bool max) {
    auto better = [max](std::uint32_t a, std::uint32_t b) {
      if (a == kNoRank) return b;
      if (b == kNoRank) return a;
      return max ? std::max(a, b) : std::min(a, b);
    };
    auto join = [&](std::uint32_t& to, std::uint32_t from) { to = better(to, from); };
    if (from < to) {
      for (std::uint32_t n = 0; n < nodes(); ++n)
        if (factors_.forward(from)[n] == 0) r[n] = kNoRank;
      for (std::size_t h = from; h < to; ++h) {
        std::vector<std::uint32_t> next(nodes(), kNoRank);
        KORVEL_TRY(factors_.carry_over(h, true, r, next, kNoRank, join));
        r = std::move(next);
      }
    } else if (from > to) {
      for (std::uint32_t n = 0; n < nodes(); ++n)
        if (factors_.backward(from)[n] == 0) r[n] = kNoRank;
      for (std::size_t h = from; h-- > to;) {
        std::vector<std::uint32_t> next(nodes(), kNoRank);
        KORVEL_TRY(factors_.carry_over(h, false, r, next, kNoRank, join));
        r = std::move(next);
      }
    }
    for (std::uint32_t n = 0; n < nodes(); ++n)
      if (through(to, n) == 0) r[n] = kNoRank;
    return r;
  }

  // The argument's values on the nodes at its position that lie on a path: per node an index into
  // `distinct` (kNoRank off the paths). Read from the label's columns, a value is evaluated once
  // per combination of property values. None when one fails to evaluate.
  struct NodeValues {
    std::vector<std::uint32_t> code;
    std::vector<RuntimeValue> distinct;
  };
  ExecResult<std::optional<NodeValues>> argument_values(const Item& item) {
    NodeValues out;
    out.code.assign(nodes(), kNoRank);
    std::vector<std::uint32_t> on_paths;
    for (std::uint32_t n = 0; n < nodes(); ++n)
      if (through(item.at, n) != 0) on_paths.push_back(n);
    if (!factors_.kept(item.at)) {
      KORVEL_ASSIGN_OR_RETURN(auto coded, factors_.column_codes(item.at, *item.argument, on_paths));
      if (!coded) return std::nullopt;
      for (std::size_t i = 0; i < on_paths.size(); ++i) out.code[on_paths[i]] = coded->first[i];
      out.distinct = std::move(coded->second);
      return out;
    }
    out.distinct.resize(on_paths.size());
    std::atomic<bool> failed{false};
    factors_.for_each_range(on_paths.size(), kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        auto v = evaluate(*item.argument, factors_.row_of(item.at, on_paths[i]), cx_.params);
        if (!v) {
          failed = true;
          return;
        }
        out.distinct[i] = std::move(*v);
        out.code[on_paths[i]] = static_cast<std::uint32_t>(i);
      }
    });
    if (failed) return std::nullopt;
    return out;
  }

  // One aggregate at every node of position `to`; none when it is not the same in every row order.
  ExecResult<std::optional<Computed>> compute(const Item& item, std::size_t to) {
    if (item.fn == Fn::kCollect) return Computed{};  // walked path by path (collect_lists)
    // At most three vectors of wide sums per node live at once for one aggregate.
    KORVEL_TRY(factors_.charge().add(3 * nodes() * sizeof(Wide)));
    if (!correctable(item.at, to)) return std::nullopt;
    Computed c;
    std::vector<Wide> ones(nodes(), 0);
    if (item.fn == Fn::kCountRows) {
      for (std::uint32_t n = 0; n < nodes(); ++n) ones[n] = factors_.qualifies(item.at, n) ? 1 : 0;
      KORVEL_ASSIGN_OR_RETURN(c.sums.total, carry(ones, item.at, to));
      return c;
    }
    KORVEL_TRY(check_deadline());
    KORVEL_ASSIGN_OR_RETURN(auto values, argument_values(item));
    if (!values) return std::nullopt;
    KORVEL_TRY(factors_.charge().add(nodes() * sizeof(std::uint32_t) +
                                     estimate_value_bytes(RuntimeValue::null()) * values->distinct.size()));
    const std::vector<std::uint32_t>& code = values->code;
    const std::vector<RuntimeValue>& distinct = values->distinct;
    for (std::uint32_t n = 0; n < nodes(); ++n) ones[n] = code[n] != kNoRank && !distinct[code[n]].is_null() ? 1 : 0;
    if (item.fn == Fn::kCount || item.fn == Fn::kSum || item.fn == Fn::kAvg) {
      KORVEL_ASSIGN_OR_RETURN(c.sums.values, carry(ones, item.at, to));
      if (item.fn == Fn::kCount) {
        c.sums.total = std::move(c.sums.values);
        return c;
      }
      // Integers add alike in any order; a float or anything else is left to the usual execution.
      std::vector<Wide> as_integer(distinct.size(), 0);
      for (std::size_t d = 0; d < distinct.size(); ++d) {
        if (distinct[d].is_null()) continue;
        const auto* i = distinct[d].get_if<std::int64_t>();
        if (i == nullptr) return std::nullopt;
        as_integer[d] = *i;
      }
      std::vector<Wide> f(nodes(), 0);
      for (std::uint32_t n = 0; n < nodes(); ++n)
        if (code[n] != kNoRank) f[n] = as_integer[code[n]];
      KORVEL_ASSIGN_OR_RETURN(c.sums.total, carry(f, item.at, to));
      return c;
    }
    // min and max: the values ranked in their order, then the best rank carried.
    std::vector<RuntimeValue> present;
    for (const RuntimeValue& v : distinct)
      if (!v.is_null()) present.push_back(v);
    if (!order_free(present)) return std::nullopt;
    if (!twice_.empty()) return std::nullopt;  // no way to take a path out of a best value
    std::vector<std::uint32_t> with_value;
    for (std::uint32_t d = 0; d < distinct.size(); ++d)
      if (!distinct[d].is_null()) with_value.push_back(d);
    std::ranges::stable_sort(with_value, [&](std::uint32_t a, std::uint32_t b) {
      return order_values(distinct[a], distinct[b]) < 0;
    });
    std::vector<std::uint32_t> rank_of(distinct.size(), kNoRank);
    for (std::uint32_t d : with_value) {
      if (c.ranked.empty() || order_values(c.ranked.back(), distinct[d]) != 0) c.ranked.push_back(distinct[d]);
      rank_of[d] = static_cast<std::uint32_t>(c.ranked.size() - 1);
    }
    std::vector<std::uint32_t> rank(nodes(), kNoRank);
    for (std::uint32_t n = 0; n < nodes(); ++n)
      if (code[n] != kNoRank) rank[n] = rank_of[code[n]];
    KORVEL_ASSIGN_OR_RETURN(c.best, carry_best(std::move(rank), item.at, to, item.fn == Fn::kMax));
    return c;
  }

  // The running result of one aggregate over a group's nodes.
  struct Acc {
    Wide total = 0;
    Wide values = 0;
    std::uint32_t best = kNoRank;
  };

  void add(Acc& acc, const Item& item, const Computed& c, std::uint32_t n) const {
    if (item.fn == Fn::kCollect) return;
    if (item.fn == Fn::kMin || item.fn == Fn::kMax) {
      const std::uint32_t b = c.best[n];
      if (b != kNoRank && (acc.best == kNoRank || (item.fn == Fn::kMax ? b > acc.best : b < acc.best))) acc.best = b;
      return;
    }
    acc.total += c.sums.total[n];
    if (!c.sums.values.empty()) acc.values += c.sums.values[n];
  }

  // The aggregate's value; none when an integer sum leaves the 64-bit range (the usual execution
  // reports that).
  static std::optional<RuntimeValue> result(const Item& item, const Computed& c, const Acc& acc) {
    switch (item.fn) {
      case Fn::kCountRows:
      case Fn::kCount:
        return RuntimeValue::integer(static_cast<std::int64_t>(acc.total));
      case Fn::kSum:
        if (acc.values == 0) return RuntimeValue::null();
        if (acc.total > std::numeric_limits<std::int64_t>::max() || acc.total < std::numeric_limits<std::int64_t>::min())
          return std::nullopt;
        return RuntimeValue::integer(static_cast<std::int64_t>(acc.total));
      case Fn::kAvg:
        if (acc.values == 0) return RuntimeValue::null();
        return RuntimeValue::floating(static_cast<double>(acc.total) / static_cast<double>(acc.values));
      case Fn::kMin:
      case Fn::kMax:
        if (acc.best == kNoRank) return RuntimeValue::null();
        return c.ranked[acc.best];
      case Fn::kCollect:
        break;
    }
    return std::nullopt;
  }

  bool has_collect() const {
    return std::ranges::any_of(shape_.items, [](const Item& item) { return item.fn == Fn::kCollect; });
  }

  // Per group (that of the path's node at `g`, or the one group) and per aggregate, the values of
  // the collect aggregates in row order: the paths walked one by one, nulls left out, and those of
  // a group node the TopN leaves out (kLeftOut) skipped.
  ExecResult<std::optional<std::vector<std::vector<core::RuntimeList>>>> collect_lists(
      std::optional<std::size_t> g, const std::vector<std::uint32_t>& group_of, std::size_t groups) {
    std::vector<std::vector<core::RuntimeList>> lists(groups, std::vector<core::RuntimeList>(shape_.items.size()));
    if (!has_collect()) return lists;
    std::vector<std::optional<NodeValues>> values(shape_.items.size());
    for (std::size_t i = 0; i < shape_.items.size(); ++i) {
      if (shape_.items[i].fn != Fn::kCollect) continue;
      KORVEL_ASSIGN_OR_RETURN(values[i], argument_values(shape_.items[i]));
      if (!values[i]) return std::nullopt;
    }
    std::uint64_t held = 0;
    bool off_paths = false;  // a node no count put on a path: never, but then the usual execution decides
    KORVEL_TRY(factors_.for_each_path_in_row_order([&](const std::vector<std::uint32_t>& path) -> ExecResult<void> {
      const std::uint32_t group = g ? group_of[path[*g]] : 0;
      if (group == kLeftOut) return {};
      if (group == kNoRank) {
        off_paths = true;
        return {};
      }
      auto& into = lists[group];
      for (std::size_t i = 0; i < shape_.items.size(); ++i) {
        if (!values[i]) continue;
        const std::uint32_t code = values[i]->code[path[shape_.items[i].at]];
        if (code == kNoRank) {
          off_paths = true;
          continue;
        }
        const RuntimeValue& v = values[i]->distinct[code];
        if (v.is_null()) continue;
        into[i].push_back(v);
        held += sizeof(RuntimeValue) + estimate_value_bytes(v);
      }
      // The lists are charged as they grow, a slice at a time.
      if (held >= (1U << 20)) {
        KORVEL_TRY(factors_.charge().add(held));
        held = 0;
      }
      return {};
    }));
    KORVEL_TRY(factors_.charge().add(held));
    if (off_paths) return std::nullopt;
    return lists;
  }

  // One row: every aggregate over the whole chain, also over no path.
  ExecResult<std::optional<RowList>> whole() {
    Row row;
    KORVEL_ASSIGN_OR_RETURN(auto lists, collect_lists(std::nullopt, {}, 1));
    if (!lists) return std::nullopt;
    for (std::size_t i = 0; i < shape_.items.size(); ++i) {
      Item item = shape_.items[i];
      if (item.fn == Fn::kCollect) {
        row.insert_or_assign(op_.aggregates_[i].name_, RuntimeValue::list(std::move((*lists)[0][i])));
        continue;
      }
      if (item.fn == Fn::kCountRows) item.at = twice_at_;  // any position serves; this one is always correctable
      KORVEL_ASSIGN_OR_RETURN(std::optional<Computed> c, compute(item, item.at));
      if (!c) return std::nullopt;
      Acc acc;
      for (std::uint32_t n = 0; n < nodes(); ++n) add(acc, item, *c, n);
      auto value = result(item, *c, acc);
      if (!value) return std::nullopt;
      row.insert_or_assign(op_.aggregates_[i].name_, std::move(*value));
    }
    RowList out;
    out.push_back(std::move(row));
    return out;
  }

  // One row per group of the group node's key values, groups in the order of their value keys.
  ExecResult<std::optional<RowList>> grouped(std::size_t g) {
    Item rows_item;
    rows_item.at = g;
    KORVEL_ASSIGN_OR_RETURN(std::optional<Computed> paths, compute(rows_item, g));
    if (!paths) return std::nullopt;
    std::vector<Computed> computed;
    for (const Item& item : shape_.items) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Computed> c, compute(item, g));
      if (!c) return std::nullopt;
      computed.push_back(std::move(*c));
    }
    // The group keys of every node on a path, evaluated side by side; then the nodes sorted by
    // their composite keys, whose byte order is the order of the groups.
    std::vector<std::uint32_t> members;
    for (std::uint32_t n = 0; n < nodes(); ++n)
      if (paths->sums.total[n] > 0) members.push_back(n);
    bool few = false;
    if (top_) {
      // Each node is a group of its own when a key names it, or reads a property whose value
      // differs on every member.
      bool own_groups = looked_up_ || (factors_.kept(g) && std::ranges::any_of(op_.group_keys_, [&](const plan::GroupKey& key) {
                                          return names_node(key, g);
                                        }));
      for (std::size_t k = 0; k < op_.group_keys_.size() && !own_groups && !factors_.kept(g); ++k) {
        KORVEL_ASSIGN_OR_RETURN(own_groups, factors_.distinct_property(g, op_.group_keys_[k].expr_, members));
      }
      if (own_groups) {
        members = top_members(members, computed);
        // A few nodes are read by id rather than through whole columns of their label.
        few = members.size() <= kFewMembers && factors_.looks_up(g);
      }
    }
    struct Keyed {
      std::string composite;
      std::vector<RuntimeValue> keys;
    };
    std::vector<Keyed> keyed(members.size());
    std::atomic<bool> failed{false};
    if (!factors_.kept(g)) {
      // Read from the label's columns, or the nodes themselves by id.
      std::optional<std::vector<RuntimeValue>> looked_up;
      for (const plan::GroupKey& key : op_.group_keys_) {
        std::optional<std::vector<RuntimeValue>> values;
        if ((looked_up_ && names_node(key, g)) || few) {
          if (!looked_up) {
            KORVEL_ASSIGN_OR_RETURN(looked_up, factors_.node_values(g, members));
            if (!looked_up) return std::nullopt;
          }
          if (names_node(key, g)) {
            values = *looked_up;
          } else {
            values.emplace();
            for (const RuntimeValue& node : *looked_up) {
              Row row;
              row.emplace(chain_.nodes[g], node);
              auto v = evaluate(key.expr_, row, cx_.params);
              if (!v) return std::nullopt;
              values->push_back(std::move(*v));
            }
          }
        } else {
          KORVEL_ASSIGN_OR_RETURN(values, factors_.column_values(g, key.expr_, members));
        }
        if (!values) return std::nullopt;
        for (std::size_t i = 0; i < members.size(); ++i) {
          value_key((*values)[i], keyed[i].composite);
          keyed[i].composite += '|';
          keyed[i].keys.push_back(std::move((*values)[i]));
        }
      }
    } else {
      factors_.for_each_range(members.size(), kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
          for (const plan::GroupKey& key : op_.group_keys_) {
            auto v = evaluate(key.expr_, factors_.row_of(g, members[i]), cx_.params);
            if (!v) {
              failed = true;
              return;
            }
            value_key(*v, keyed[i].composite);
            keyed[i].composite += '|';
            keyed[i].keys.push_back(std::move(*v));
          }
        }
      });
    }
    if (failed) return std::nullopt;
    KORVEL_TRY(check_deadline());
    std::uint64_t key_bytes = members.size() * (sizeof(Keyed) + sizeof(std::uint32_t));
    for (const Keyed& k : keyed) {
      key_bytes += k.composite.capacity();
      for (const RuntimeValue& v : k.keys) key_bytes += sizeof(v) + estimate_value_bytes(v);
    }
    KORVEL_TRY(factors_.charge().add(key_bytes));
    // Where many members share a key, they are gathered by it in a hash table first and only the
    // distinct keys are sorted; where most members are a group of their own (judged from the first
    // ones), one sort of the members by key gathers them, as hashing them first would only add to it.
    std::vector<std::uint32_t> firsts;  // per distinct key, a member that has it
    std::vector<std::uint32_t> key_of(members.size());
    std::vector<std::uint32_t> order;   // the distinct keys in their sorted order
    const bool shared_keys = [&] {
      const std::size_t sample = std::min<std::size_t>(members.size(), 4096);
      std::unordered_set<std::string_view> seen;
      for (std::size_t j = 0; j < sample; ++j) seen.insert(keyed[j].composite);
      return seen.size() * 4 <= sample;
    }();
    if (shared_keys) {
      std::unordered_map<std::string_view, std::uint32_t> distinct;
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (j % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        auto [it, fresh] = distinct.try_emplace(keyed[j].composite, static_cast<std::uint32_t>(firsts.size()));
        if (fresh) {
          firsts.push_back(static_cast<std::uint32_t>(j));
        } else if (std::ranges::any_of(keyed[j].keys, key_may_differ)) {
          return std::nullopt;
        }
        key_of[j] = it->second;
      }
      order.resize(firsts.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
        return keyed[firsts[a]].composite < keyed[firsts[b]].composite;
      });
    } else {
      std::vector<std::uint32_t> sorted(members.size());
      for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
      std::ranges::sort(sorted, [&](std::uint32_t a, std::uint32_t b) { return keyed[a].composite < keyed[b].composite; });
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const std::uint32_t j = sorted[i];
        if (i == 0 || keyed[sorted[i - 1]].composite != keyed[j].composite) {
          firsts.push_back(j);
        } else if (std::ranges::any_of(keyed[j].keys, key_may_differ)) {
          return std::nullopt;
        }
        key_of[j] = static_cast<std::uint32_t>(firsts.size() - 1);
      }
      order.resize(firsts.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    std::vector<std::uint32_t> rank(order.size());
    for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    struct Group {
      std::vector<RuntimeValue> keys;
      std::vector<Acc> accs;
    };
    std::vector<Group> groups(order.size());
    for (std::uint32_t r = 0; r < order.size(); ++r)
      groups[r] = Group{std::move(keyed[firsts[order[r]]].keys), std::vector<Acc>(shape_.items.size())};
    std::vector<std::uint32_t> group_of(has_collect() ? nodes() : 0, kNoRank);
    // The nodes on paths start as left out: only those the TopN may keep are members.
    for (std::uint32_t n = 0; n < group_of.size(); ++n)
      if (paths->sums.total[n] > 0) group_of[n] = kLeftOut;
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (j % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      const std::uint32_t r = rank[key_of[j]];
      const std::uint32_t n = members[j];
      if (!group_of.empty()) group_of[n] = r;
      for (std::size_t i = 0; i < shape_.items.size(); ++i) add(groups[r].accs[i], shape_.items[i], computed[i], n);
    }
    KORVEL_ASSIGN_OR_RETURN(auto lists, collect_lists(g, group_of, groups.size()));
    if (!lists) return std::nullopt;
    RowList out;
    out.reserve(groups.size());
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      Group& group = groups[gi];
      Row row;
      for (std::size_t k = 0; k < op_.group_keys_.size(); ++k)
        row.insert_or_assign(op_.group_keys_[k].name_, std::move(group.keys[k]));
      for (std::size_t i = 0; i < shape_.items.size(); ++i) {
        if (shape_.items[i].fn == Fn::kCollect) {
          row.insert_or_assign(op_.aggregates_[i].name_, RuntimeValue::list(std::move((*lists)[gi][i])));
          continue;
        }
        auto value = result(shape_.items[i], computed[i], group.accs[i]);
        if (!value) return std::nullopt;
        row.insert_or_assign(op_.aggregates_[i].name_, std::move(*value));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  const plan::Aggregate& op_;
  const Chain& chain_;
  Shape shape_;
  const ExecutionContext& cx_;
  ChainFactors factors_;
  std::optional<TopCounts> top_;  // the TopN above, when it orders by this Aggregate's counts
  bool looked_up_ = false;        // the group's nodes are read by id, only the TopN's candidates
  std::size_t twice_at_ = 0;                         // the first hop of the pair whose edges must differ
  std::vector<std::array<std::uint32_t, 3>> twice_;  // its nodes on the paths that walk one edge on both
};

}  // namespace

std::optional<AggregateTop> aggregate_top(const plan::LogicalPlan& parent, std::uint64_t skip, std::uint64_t limit,
                                          const plan::LogicalPlan& child) {
  const auto* top = std::get_if<plan::TopN>(&parent.node_);
  if (top == nullptr || top->sort_keys_.empty() || limit == plan::kNoLimit || !child.is<plan::Aggregate>()) return std::nullopt;
  const std::uint64_t rows = skip_plus_limit(skip, limit);
  if (rows == plan::kNoLimit) return std::nullopt;
  return AggregateTop{&top->sort_keys_, rows};
}

ExecResult<std::optional<RowList>> aggregate_over_factors(const plan::Aggregate& op, const ExecutionContext& cx,
                                                          const AggregateTop* top) {
  if (cx.outer != nullptr || current_row_cap() || general_operators_only()) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> labelled, aggregate_over_label(op, cx));
  if (labelled) return labelled;
  KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> counted, count_paths_over_factors(op, cx));
  if (counted) return counted;
  KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> multiplied, aggregate_over_product(op, cx));
  if (multiplied) return multiplied;
  // The chain must hold the nodes the keys and the arguments read.
  std::set<std::string> wanted;
  for (const plan::GroupKey& key : op.group_keys_) plan::expr_variables(key.expr_, wanted);
  for (const plan::AggregateItem& aggregate : op.aggregates_) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            if (c.argument_) plan::expr_variables(*c.argument_, wanted);
          } else if constexpr (requires { c.argument_; }) {
            plan::expr_variables(c.argument_, wanted);
          }
        },
        aggregate.call_.call_);
  }
  std::optional<Chain> chain = find_chain(*op.input_, wanted);
  if (!chain) return std::nullopt;
  std::optional<Shape> shape = shape_of(op, *chain);
  if (!shape) return std::nullopt;
  Aggregator aggregator(op, *chain, std::move(*shape), cx, top);
  return aggregator.run();
}

}  // namespace korvel::exec
