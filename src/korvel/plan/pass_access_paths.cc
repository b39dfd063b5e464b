// Access paths: a Filter whose whole predicate is one equality on a freshly scanned node becomes a
// point lookup, through an index on the property or by the node's id (`id(n) = v`, or `n._id` equal
// to the exact text of an id); a property equality over the product of such a scan with an Apply's
// Argument too, the lookup then taking the argument rows as its input.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "korvel/base/ascii_text.h"
#include "korvel/core/node_id.h"
#include "korvel/plan/expr_text.h"
#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/identity_key.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"

namespace korvel::plan {
namespace {

bool is_property_of(const Expr& e, const std::string& alias) {
  if (!e.is<Expr::Property>()) return false;
  const Expr& target = *e.as<Expr::Property>().target;
  return target.is<Expr::Variable>() && target.as<Expr::Variable>().identifier.name == alias;
}

const Expr::Binary* as_equality(const Expr& p) {
  if (!p.is<Expr::Binary>()) return nullptr;
  const auto& b = p.as<Expr::Binary>();
  return b.op == cypher::BinaryOp::kEq ? &b : nullptr;
}

// A lookup evaluates its value before the node exists, so a value that reads the scanned
// variable itself (n.a = n.b, id(n) = n.next) cannot drive it.
bool reads_alias(const Expr& e, const std::string& alias) {
  std::set<std::string> names;
  collect_all_expr_names(e, names);
  return names.contains(alias);
}

}  // namespace

bool is_id_call(const Expr& e, const std::string& alias) {
  if (!e.is<Expr::FunctionCall>()) return false;
  const auto& call = e.as<Expr::FunctionCall>();
  if (call.args.size() != 1) return false;
  const std::string name = base::ascii_lower(join_names(call.name));
  if (name != "id" && name != "elementid") return false;
  const Expr& arg = call.args[0];
  return arg.is<Expr::Variable>() && arg.as<Expr::Variable>().identifier.name == alias;
}

std::optional<std::pair<std::string, Expr>> find_property_equality(const Expr& p,
                                                                   const std::string& alias) {
  const Expr::Binary* eq = as_equality(p);
  if (eq == nullptr) return std::nullopt;
  if (is_property_of(*eq->left, alias)) {
    return std::pair{eq->left->as<Expr::Property>().key.name, Expr(*eq->right)};
  }
  if (is_property_of(*eq->right, alias)) {
    return std::pair{eq->right->as<Expr::Property>().key.name, Expr(*eq->left)};
  }
  return std::nullopt;
}

std::optional<Expr> find_id_equality(const Expr& p, const std::string& alias) {
  const Expr::Binary* eq = as_equality(p);
  if (eq == nullptr) return std::nullopt;
  if (is_id_call(*eq->left, alias)) return Expr(*eq->right);
  if (is_id_call(*eq->right, alias)) return Expr(*eq->left);
  return std::nullopt;
}

namespace {

// `n._id = value` keeps exactly the node whose id text is the value, the text a lookup by id finds,
// when the value is a text literal written as an id prints. Any other value (another text form of
// the same id, a text that is no id, a number, a parameter) only fails the comparison where a
// lookup would find a node or fail, so it stays a filter.
bool is_exact_id_text(const Expr& value) {
  if (!value.is<Expr::Literal>()) return false;
  const auto* text = std::get_if<std::string>(&value.as<Expr::Literal>().value);
  if (text == nullptr) return false;
  auto id = core::NodeId::parse(*text);
  return id && id->to_string() == *text;
}

// The scan under `filter`, and the Argument beside it when the scan is one side of a product with
// the Argument of an Apply (OPTIONAL MATCH after UNWIND or WITH); none for any other input.
std::optional<std::pair<const NodeScan*, const Argument*>> scan_under(const Filter& filter) {
  if (filter.input_->is<NodeScan>()) return std::pair{&filter.input_->as<NodeScan>(), nullptr};
  if (!filter.input_->is<CrossProduct>()) return std::nullopt;
  const CrossProduct& cross = filter.input_->as<CrossProduct>();
  if (cross.left_->is<Argument>() && cross.right_->is<NodeScan>())
    return std::pair{&cross.right_->as<NodeScan>(), &cross.left_->as<Argument>()};
  if (cross.right_->is<Argument>() && cross.left_->is<NodeScan>())
    return std::pair{&cross.left_->as<NodeScan>(), &cross.right_->as<Argument>()};
  return std::nullopt;
}

// The lookup that replaces `filter` and the scan below it, if any. Beside an Argument, the lookup
// runs once per argument row, with the value evaluated on it: the rows a product with the scan,
// filtered, would give.
std::optional<LogicalPlan> lookup_for(const Filter& filter, const StatisticsCatalogue& catalogue) {
  const auto under = scan_under(filter);
  if (!under) return std::nullopt;
  const NodeScan& scan = *under->first;
  if (!scan.predicates_.empty() || scan.properties_) return std::nullopt;
  auto input = [&] { return under->second ? LogicalPlan(Argument{*under->second}) : LogicalPlan(Empty{}); };
  auto eq = find_property_equality(filter.predicate_, scan.alias_);
  if (eq && eq->first == kIdentityKey) {
    if (!is_exact_id_text(eq->second)) return std::nullopt;
    return LogicalPlan(NodeById{scan.alias_, scan.label_, std::move(eq->second), input()});
  }
  if (scan.label_) {
    if (eq && !reads_alias(eq->second, scan.alias_)) {
      const LabelStatistics* label = lookup_label_statistics(catalogue, *scan.label_);
      const PropertyStatistics* prop = label ? lookup_property_statistics(*label, eq->first) : nullptr;
      if (prop != nullptr && (prop->indexed_ || prop->unique_)) {
        return LogicalPlan(NodeByPropertyValue{*scan.label_, scan.alias_, std::move(eq->first),
                                               std::move(eq->second), input(), prop->indexed_ && !prop->unique_});
      }
    }
  }
  // id(n) is the same text as n._id: only a literal id text is a lookup, since a lookup fails on
  // a value that is no id and finds other spellings of an id, where the filter is only false.
  if (auto id = find_id_equality(filter.predicate_, scan.alias_); id && is_exact_id_text(*id)) {
    return LogicalPlan(NodeById{scan.alias_, scan.label_, std::move(*id), input()});
  }
  return std::nullopt;
}

}  // namespace

LogicalPlan select_access_paths(LogicalPlan plan, const StatisticsCatalogue& catalogue) {
  std::vector<LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->is<Filter>()) {
      if (auto lookup = lookup_for(p->as<Filter>(), catalogue)) *p = std::move(*lookup);
    }
    for (LogicalPlan* child : entered_children(*p, SubplanPolicy::kEnter)) stack.push_back(child);
  }
  return plan;
}

}  // namespace korvel::plan
