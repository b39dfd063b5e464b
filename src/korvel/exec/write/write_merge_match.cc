// The node matching of MERGE: the nodes one node pattern matches in the query's staged view,
// found by the cheapest path the schema allows (the node id, a unique key the pattern covers, the
// equality index of a text property, else the query's key index over the first label, else a scan
// of that label).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {

ExecResult<PatternProperties> eval_node_pattern(const plan::CreateNode& node, const core::Row& row,
                                                const Params& params) {
  PatternProperties out;
  if (node.properties_.parameter_) {
    KORVEL_TRY(eval_properties_spread(*node.properties_.parameter_, row, params, out.stored, out.id, std::nullopt));
  }
  for (const auto& [key, expr] : node.properties_.entries_) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, params));
    if (key == "_id") {
      KORVEL_ASSIGN_OR_RETURN(out.id, parse_node_id_value(value, expr.span));
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(core::PropertyValue converted, check_storable_property_value(value, expr, key));
    out.stored.insert_or_assign(key, std::move(converted));
  }
  return out;
}

// A pattern value against a stored one. Integers and floats compare numerically; every other
// kind by value, so lists, maps, temporal values, bytes and vectors match their equals and MERGE
// stays idempotent for every storable value. A pattern null matches a stored null only; that a
// null also matches an absent property is the caller's (`properties_match`).
bool stored_value_matches(const core::PropertyValue& expected, const core::PropertyValue& actual) {
  const auto* ei = expected.get_if<std::int64_t>();
  const auto* ef = expected.get_if<double>();
  const auto* ai = actual.get_if<std::int64_t>();
  const auto* af = actual.get_if<double>();
  if (ei != nullptr && af != nullptr) return static_cast<double>(*ei) == *af;
  if (ef != nullptr && ai != nullptr) return *ef == static_cast<double>(*ai);
  return expected == actual;
}

bool properties_match(const core::PropertyMap& pattern, const core::PropertyMap& properties) {
  for (const auto& [name, expected] : pattern) {
    auto it = properties.find(name);
    // CREATE stores no null, so a null in the pattern matches the property's absence.
    if (it == properties.end()) {
      if (!expected.is_null()) return false;
      continue;
    }
    if (!stored_value_matches(expected, it->second)) return false;
  }
  return true;
}

bool node_matches(const plan::CreateNode& node, const PatternProperties& pattern, const read::NodeView& view) {
  for (const std::string& label : node.labels_)
    if (!view.has_label(label)) return false;
  if (pattern.id && view.id != *pattern.id) return false;
  return properties_match(pattern.stored, view.properties);
}

core::NodeValue to_node_value(const read::NodeView& view) {
  return node_value_of(view.id, std::vector<std::string>(view.labels.begin(), view.labels.end()), view.properties);
}

namespace {

// A unique key the pattern supplies completely: a label and its property names, ascending.
struct CoveredKey {
  std::string label;
  std::vector<std::string> names;
  auto operator<=>(const CoveredKey&) const = default;
};

std::vector<CoveredKey> covered_keys(const plan::CreateNode& node, const PatternProperties& pattern,
                                     const core::Manifest& manifest) {
  std::vector<CoveredKey> keys;
  auto has_label = [&](const std::string& label) {
    return std::find(node.labels_.begin(), node.labels_.end(), label) != node.labels_.end();
  };
  // A null key part is held by no node in the index, yet matches every node without the property.
  auto supplies = [&](const std::string& name) {
    auto it = pattern.stored.find(name);
    return it != pattern.stored.end() && !it->second.is_null();
  };
  for (const core::Constraint& constraint : manifest.schema_.constraints_) {
    if (!has_label(constraint.label_)) continue;
    CoveredKey key{constraint.label_, constraint.properties_};
    if (!std::all_of(key.names.begin(), key.names.end(), [&](const std::string& n) { return supplies(n); }))
      continue;
    std::sort(key.names.begin(), key.names.end());
    keys.push_back(std::move(key));
  }
  for (const std::string& label : node.labels_) {
    auto def = manifest.schema_.labels_.find(label);
    if (def == manifest.schema_.labels_.end()) continue;
    for (const core::PropertyDefRepr& prop : def->second.properties_)
      if (prop.unique_ && supplies(prop.name_)) keys.push_back(CoveredKey{label, {prop.name_}});
  }
  std::sort(keys.begin(), keys.end(), [](const CoveredKey& a, const CoveredKey& b) {
    if (a.names.size() != b.names.size()) return a.names.size() > b.names.size();
    return a < b;
  });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
constexpr std::size_t kMaxProbes = 256;

// The values a stored key part may be held under: an integral number also as the other numeric
// kind. Empty when the value cannot be probed exactly.
std::vector<core::PropertyValue> probe_variants(const core::PropertyValue& value) {
  if (const auto* i = value.get_if<std::int64_t>()) {
    return {value, core::PropertyValue::f64(static_cast<double>(*i))};
  }
  if (const auto* f = value.get_if<double>()) {
    if (std::isnan(*f)) return {};
    if (std::isfinite(*f) && std::trunc(*f) == *f) {
      if (std::fabs(*f) >= kExactIntegerLimit) return {};
      return {value, core::PropertyValue::i64(static_cast<std::int64_t>(*f))};
    }
  }
  return {value};
}

// The owners of one covered key, ascending; nullopt when the key cannot decide.
ExecResult<std::optional<std::set<core::NodeId>>> probe_key(const CoveredKey& key, const PatternProperties& pattern,
                                                            WriteRun& run) {
  std::vector<std::vector<core::PropertyValue>> variants;
  std::size_t combinations = 1;
  for (const std::string& name : key.names) {
    variants.push_back(probe_variants(pattern.stored.find(name)->second));
    if (variants.back().empty()) return std::optional<std::set<core::NodeId>>{};
    combinations *= variants.back().size();
    if (combinations > kMaxProbes) return std::optional<std::set<core::NodeId>>{};
  }
  const storage::ConstraintScope scope = run.constraint_scope();
  std::set<core::NodeId> owners;
  std::vector<std::size_t> pick(key.names.size(), 0);
  std::vector<storage::NamedValue> pairs(key.names.size());
  for (std::size_t n = 0; n < combinations; ++n) {
    // The first property varies slowest.
    std::size_t rest = n;
    for (std::size_t p = key.names.size(); p-- > 0;) {
      pick[p] = rest % variants[p].size();
      rest /= variants[p].size();
      pairs[p] = storage::NamedValue{key.names[p], &variants[p][pick[p]]};
    }
    auto probe = storage::unique_index_probe(scope.unique_index, scope.scanner, key.label, pairs, std::nullopt);
    if (!probe) return std::unexpected(ExecError::from_deadline_checked_read(std::move(probe).error()));
    if (probe->state == storage::UniqueProbe::State::Uncovered) return std::optional<std::set<core::NodeId>>{};
    if (probe->state == storage::UniqueProbe::State::Held) owners.insert(probe->holder);
  }
  return std::optional<std::set<core::NodeId>>(std::move(owners));
}

ExecResult<std::vector<core::NodeValue>> keep_matching(const plan::CreateNode& node, const PatternProperties& pattern,
                                                       core::StorageResult<std::vector<read::NodeView>> views) {
  if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
  std::vector<core::NodeValue> out;
  for (const read::NodeView& view : *views)
    if (node_matches(node, pattern, view)) out.push_back(to_node_value(view));
  return out;
}

}  // namespace

ExecResult<std::vector<core::NodeValue>> find_existing(const plan::CreateNode& node, const core::Row& row,
                                                       WriteRun& run) {
  KORVEL_ASSIGN_OR_RETURN(PatternProperties pattern, eval_node_pattern(node, row, run.params()));
  std::vector<core::NodeValue> found;
  if (pattern.id) {
    auto answer = run.staged_node(*pattern.id);
    if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
    if (*answer && node_matches(node, pattern, **answer)) found.push_back(to_node_value(**answer));
    return found;
  }
  for (const CoveredKey& key : covered_keys(node, pattern, run.manifest())) {
    KORVEL_ASSIGN_OR_RETURN(auto owners, probe_key(key, pattern, run));
    if (!owners) continue;
    if (owners->empty()) return found;
    const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
    for (const core::NodeId& owner : *owners) {
      auto answer = snapshot->lookup_node(key.label, owner);
      if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
      if (*answer && node_matches(node, pattern, **answer)) found.push_back(to_node_value(**answer));
    }
    return found;
  }
  for (const std::string& label : node.labels_) {
    auto def = run.manifest().schema_.labels_.find(label);
    if (def == run.manifest().schema_.labels_.end()) continue;
    for (const core::PropertyDefRepr& prop : def->second.properties_) {
      if (!prop.indexed_ || prop.unique_) continue;
      auto value = pattern.stored.find(prop.name_);
      if (value == pattern.stored.end()) continue;
      const auto* text = value->second.get_if<std::string>();
      if (text == nullptr) continue;
      const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
      return keep_matching(node, pattern,
                           snapshot->lookup_nodes_by_property(label, prop.name_, core::RuntimeValue::string(*text)));
    }
  }
  // Otherwise every node of the first label is a candidate: a key index over the label, built once
  // per query, names the few that may match, else the label is scanned.
  KORVEL_ASSIGN_OR_RETURN(auto candidates, run.merge_candidates(node.labels_.front(), pattern.stored));
  if (candidates) {
    for (const core::NodeId& id : *candidates) {
      auto answer = run.staged_node(id);
      if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
      if (*answer && node_matches(node, pattern, **answer)) found.push_back(to_node_value(**answer));
    }
    return found;
  }
  const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
  return keep_matching(node, pattern, snapshot->scan_label(node.labels_.front()));
}

}  // namespace korvel::exec
