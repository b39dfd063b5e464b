// Uniqueness checks: answered by the unique index, or by comparing values during a label scan
// when the values have no index key.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvel/storage/constraint_check.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

bool contains(std::span<const std::string> labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Null when the schema does not define the label, which callers take as no single-property rules
// to check. The pointer leads into `manifest` and is valid only as long as that is.
const core::LabelDef* label_def(const core::Manifest& manifest, std::string_view label) {
  auto it = manifest.schema_.labels_.find(label);
  return it == manifest.schema_.labels_.end() ? nullptr : &it->second;
}

// The first node of `label` other than `exclude` that holds every pair with an equal value.
core::StorageResult<std::optional<core::NodeId>> scan_for_holder(const ConstraintScope& scope, std::string_view label,
                                                                 std::span<const NamedValue> pairs,
                                                                 const std::optional<core::NodeId>& exclude) {
  std::optional<core::NodeId> holder;
  KORVEL_TRY(scope.scanner.scan(label, [&](const core::NodeId& id, const core::PropertyMap& properties) {
    // An empty `exclude` equals no id, so without an exclusion every scanned node is compared.
    if (id == exclude) return true;
    // An empty `pairs` would make any node a holder. Callers pass one pair for a single property
    // and at least two for a composite constraint.
    const bool holds = std::all_of(pairs.begin(), pairs.end(), [&](const NamedValue& pair) {
      auto it = properties.find(pair.name);
      // A node that lacks the property is no holder, even when the value looked for is Null; only
      // a stored Null can match that.
      return it != properties.end() && property_values_equal(it->second, *pair.value);
    });
    if (holds) holder = id;
    // The callback's result says whether to go on, so the scan stops at the first holder.
    return !holds;
  }));
  return holder;
}

// Asks the unique index first and scans the label only if the index cannot answer. Held and Free
// are final answers; Uncovered means that neither may be assumed, so the values themselves are
// compared. A failed probe or scan is returned as an error, never as "no holder".
core::StorageResult<std::optional<core::NodeId>> find_holder(const ConstraintScope& scope, std::string_view label,
                                                             std::span<const NamedValue> pairs,
                                                             const std::optional<core::NodeId>& exclude) {
  KORVEL_ASSIGN_OR_RETURN(const UniqueProbe probe,
                          unique_index_probe(scope.unique_index, scope.scanner, label, pairs, exclude));
  switch (probe.state) {
    case UniqueProbe::State::Held: return probe.holder;
    case UniqueProbe::State::Free: return std::nullopt;
    case UniqueProbe::State::Uncovered: break;
  }
  return scan_for_holder(scope, label, pairs, exclude);
}

// Borrows its label from the manifest and its values from the write's property map, so an item
// must not outlive either.
struct CompositeItem {
  std::string_view label;
  std::vector<NamedValue> pairs;  // in the constraint's order
};

// The composite constraints that apply to a write: on one of its labels, every property present
// and not Null.
std::vector<CompositeItem> composite_items(const core::Manifest& manifest, std::span<const std::string> labels,
                                           const core::PropertyMap& properties) {
  std::vector<CompositeItem> items;
  for (const auto& constraint : manifest.schema_.constraints_) {
    // Constraints on fewer than two properties are passed over here; the single-property checks go
    // by the unique_ flag in the label's definition instead.
    if (constraint.properties_.size() < 2 || !contains(labels, constraint.label_)) continue;
    CompositeItem item{constraint.label_, {}};
    for (const auto& name : constraint.properties_) {
      auto it = properties.find(name);
      // Stopping early leaves `pairs` shorter than the constraint, and the size test below then
      // drops the item. With properties a, b, c and b Null, one pair stands against three, so the
      // constraint does not apply.
      if (it == properties.end() || it->second.is_null()) break;
      item.pairs.push_back(NamedValue{name, &it->second});
    }
    if (item.pairs.size() == constraint.properties_.size()) items.push_back(std::move(item));
  }
  return items;
}

// `wording` is the part that differs between callers: "already exists" for an upsert, "already
// held by another node" for a property set on an existing node.
std::string single_message(std::string_view label, std::string_view property, const core::PropertyValue& value,
                           std::string_view wording) {
  return fmt::format("{}.{} = {} {} (unique constraint)", label, property, value.debug(), wording);
}

std::string composite_message(const CompositeItem& item) {
  std::string pairs;
  for (const auto& pair : item.pairs) {
    if (!pairs.empty()) pairs += ", ";
    pairs += fmt::format("{} = {}", pair.name, pair.value->debug());
  }
  return fmt::format("({}) already exists (composite unique constraint on {})", pairs, item.label);
}

// Uses the same prefix as ConstraintFailure::display, so an upsert reports a failed scan alike
// whether a single or a composite check met it.
std::string storage_message(const core::StorageError& e) { return "storage: " + e.display(); }

}  // namespace

// Holds references only: the session and `scanner` must outlive the scope.
ConstraintScope constraint_scope(WriterSession& session, const LabelScanner& scanner) {
  return ConstraintScope{session.current().manifest, session.unique_index(), scanner};
}

core::StorageResult<std::optional<core::NodeId>> check_unique_property(const ConstraintScope& scope,
                                                                       std::string_view label,
                                                                       std::string_view property,
                                                                       const core::PropertyValue& value,
                                                                       const std::optional<core::NodeId>& exclude) {
  // Makes the single property a one-element list, so it takes the same path as a composite. Null
  // is not filtered out here, whereas composite_items leaves out any constraint with a Null value.
  const NamedValue pair{property, &value};
  return find_holder(scope, label, std::span(&pair, 1), exclude);
}

ConstraintResult<void> check_unique_single(const ConstraintScope& scope, const core::NodeId& node,
                                           std::span<const std::string> labels, std::string_view property,
                                           const core::PropertyValue& value) {
  for (const auto& label : labels) {
    const core::LabelDef* def = label_def(scope.manifest, label);
    if (!def) continue;
    const bool declared_unique = std::any_of(def->properties_.begin(), def->properties_.end(), [&](const auto& p) {
      return p.unique_ && p.name_ == property;
    });
    if (!declared_unique) continue;
    // Passing `node` as the exclusion lets a node be given the value it already holds. A storage
    // error leaves here as a ConstraintFailure through that type's implicit constructor.
    KORVEL_ASSIGN_OR_RETURN(const auto holder, check_unique_property(scope, label, property, value, node));
    if (holder) return std::unexpected(ConstraintFailure::violation(
                    single_message(label, property, value, "already held by another node")));
  }
  return {};
}

ConstraintResult<void> check_composite_unique(const ConstraintScope& scope, std::span<const std::string> labels,
                                              const core::PropertyMap& properties,
                                              const std::optional<core::NodeId>& exclude) {
  // Constraints are tried in schema order and the first one broken or failing to scan ends the
  // check. When none applies, the write passes without a lookup.
  for (const auto& item : composite_items(scope.manifest, labels, properties)) {
    KORVEL_ASSIGN_OR_RETURN(const auto holder, find_holder(scope, item.label, item.pairs, exclude));
    if (holder) return std::unexpected(ConstraintFailure::violation(composite_message(item)));
  }
  return {};
}

std::expected<void, std::string> check_upsert_constraints(const ConstraintScope& scope, const core::NodeId& id,
                                                          std::span<const std::string> labels,
                                                          const core::PropertyMap& properties) {
  // Every single-property rule first, so that a node breaking both kinds reports the single one.
  for (const auto& label : labels) {
    const core::LabelDef* def = label_def(scope.manifest, label);
    if (!def) continue;
    for (const auto& prop : def->properties_) {
      if (!prop.unique_) continue;
      auto it = properties.find(prop.name_);
      // Only a missing property is exempt. A property present as Null is looked up like any other
      // value, so a second node storing Null can be refused.
      if (it == properties.end()) continue;
      // Two layers to test: the outer one is empty when the lookup failed, the inner one when no
      // other node holds the value. `id` is excluded so that upserting an existing node does not
      // collide with itself.
      auto holder = check_unique_property(scope, label, prop.name_, it->second, id);
      if (!holder) return std::unexpected(storage_message(holder.error()));
      if (*holder) return std::unexpected(single_message(label, prop.name_, it->second, "already exists"));
    }
  }
  auto composite = check_composite_unique(scope, labels, properties, id);
  if (!composite) {
    const ConstraintFailure& failure = composite.error();
    // A violation goes out as its bare message, because display would put "constraint violation: "
    // in front. Only storage failures reach the display call below.
    if (const std::string* message = failure.violation_message()) return std::unexpected(*message);
    return std::unexpected(failure.display());
  }
  return {};
}

// Decides what counts as a duplicate when scan_for_holder compares values: there a NaN finds no
// holder, and an I64 1 does not collide with an F64 1.0.
bool property_values_equal(const core::PropertyValue& a, const core::PropertyValue& b) {
  // PropertyValue's equality already compares kind first, then IEEE floats, then containers
  // element by element in order, which is exactly this rule.
  return a == b;
}

}  // namespace korvel::storage
