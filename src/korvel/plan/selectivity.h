// Expression figures of the cost model: the fraction of rows a predicate lets through and the
// number of distinct values a key can take, from the catalogue and what the model knows about
// each variable. Missing statistics fall back to fixed defaults; nothing here fails or clamps
// (the cardinality model clamps selectivities to [0, 1] and turns NaN into 0.5).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/cypher/expr.h"
#include "korvel/plan/statistics_catalogue.h"

namespace korvel::plan {

using cypher::Expr;

// What the cost model knows about one bound variable.
struct BindingInfo {
  std::optional<std::string> label_;                    // a node's known label
  std::optional<std::vector<std::string>> edge_types_;  // a relationship's known types
  bool operator==(const BindingInfo&) const = default;
};
using Bindings = std::map<std::string, BindingInfo>;

// Borrows from the catalogue; lives for one selectivity computation.
struct SelectivityContext {
  std::map<std::string, const LabelStatistics*> variables_;  // only variables of catalogued labels
  const StatisticsCatalogue* catalogue_ = nullptr;           // absent for scan predicates
};

SelectivityContext build_selectivity_context(const StatisticsCatalogue& catalogue, const Bindings& bindings);

double predicate_selectivity(const Expr& predicate, const SelectivityContext& context);

// The statistics of `variable`.`key`, or null when the variable or the property is unknown.
const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context,
                                                     const std::string& variable, const std::string& key);

struct PropertyLiteral {
  std::string variable_;
  std::string key_;
  cypher::LiteralValue literal_;
};
// `a` a property of a variable and `b` a literal; nothing for any other shape.
std::optional<PropertyLiteral> match_property_literal(const Expr& a, const Expr& b);

// The selectivity of `variable.key op literal` given the property's statistics; `op` is one of the
// six comparisons.
double stats_selectivity(cypher::BinaryOp op, const PropertyStatistics& statistics,
                         const cypher::LiteralValue& literal);

// Distinct values of a join, grouping or DISTINCT key: a property of a node of known label, or a
// variable (its label's node count, or its types' edge count). Nothing when unknown.
std::optional<double> estimate_key_ndv(const Expr& key, const StatisticsCatalogue& catalogue,
                                       const Bindings& bindings);

}  // namespace korvel::plan
