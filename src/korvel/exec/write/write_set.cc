// SET for one row: property assignments, whole-map replacement and merge, and label additions.
// Every change rewrites the record as the query's staged view holds it, never the row's copy,
// which may predate an earlier write of the same query; the row is then refreshed from what was
// staged.
#include <fmt/format.h>

#include "korvel/exec/write/write_internal.h"
#include "korvel/exec/write/write_records.h"

namespace korvel::exec {
namespace {

using core::PropertyMap;
using core::RuntimeValue;

// The Node or Rel bound to `variable`; null when it is bound to null (a row of an OPTIONAL MATCH
// that found nothing), which SET leaves alone; otherwise the SET target errors.
ExecResult<const RuntimeValue*> set_target(const core::Row& row, const std::string& variable) {
  auto it = row.find(variable);
  if (it == row.end()) return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` is not bound", variable)));
  if (it->second.is_null()) return nullptr;
  if (it->second.node_if() == nullptr && it->second.rel_if() == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` must be a Node or Relationship, got {}",
                                                          variable, it->second.type_name())));
  }
  // This points into the row, so callers must be done with it before the write functions replace
  // the binding.
  return &it->second;
}

// The first of `labels` (ascending) that declares `key` NOT NULL.
std::optional<std::string> not_null_label(const core::Manifest& manifest, const std::vector<std::string>& labels,
                                          std::string_view key) {
  for (const std::string& label : labels) {
    auto def = manifest.schema_.labels_.find(label);
    if (def == manifest.schema_.labels_.end()) continue;
    for (const core::PropertyDefRepr& prop : def->second.properties_)
      if (prop.name_ == key && !prop.nullable_) return label;
  }
  return std::nullopt;
}

// Checks one property at a time and stops at the first violation. The labels passed in choose
// whose constraints apply: the node's full list when properties change, just the new ones when
// labels are added.
ExecResult<void> check_unique_each(WriteRun& run, const core::NodeId& id, const std::vector<std::string>& labels,
                                   const PropertyMap& properties) {
  const storage::ConstraintScope scope = run.constraint_scope();
  for (const auto& [name, value] : properties) {
    if (auto ok = storage::check_unique_single(scope, id, labels, name, value); !ok)
      return std::unexpected(constraint_error(ok.error()));
  }
  return {};
}

// Needs the whole property map as it will be staged, because changing one property can complete or
// alter a key over several. With a key on (a, b) and b = 2 already stored, setting a to 1 makes
// the pair (1, 2).
ExecResult<void> check_composite(WriteRun& run, const core::NodeId& id, const std::vector<std::string>& labels,
                                 const PropertyMap& properties) {
  if (auto ok = storage::check_composite_unique(run.constraint_scope(), labels, properties, id); !ok)
    return std::unexpected(constraint_error(ok.error()));
  return {};
}

// The map is handed over as mutable, so this has to run before the record is staged. The changed
// list names the keys an assignment touched; nullopt means the call does not come from a property
// change.
ExecResult<void> check_vectors(WriteRun& run, const std::vector<std::string>& labels, PropertyMap& properties,
                               std::optional<std::span<const std::string>> changed) {
  if (auto ok = storage::check_vector_dimension(run.manifest(), labels, properties, changed); !ok)
    return std::unexpected(constraint_error(ok.error()));
  return {};
}

ExecResult<core::Row> set_property(const plan::SetProperty& item, core::Row row, WriteRun& run) {
  // Evaluated before the target is looked at, so a failing expression or an unstorable value is an
  // error even on a row whose target is null.
  KORVEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(item.value_, row, run.params()));
  KORVEL_ASSIGN_OR_RETURN(core::PropertyValue stored, check_storable_property_value(value, item.value_, item.key_));
  KORVEL_ASSIGN_OR_RETURN(const RuntimeValue* target, set_target(row, item.variable_));
  if (target == nullptr) return row;
  // Setting a property to null removes it.
  auto assign = [&](PropertyMap& properties) {
    if (stored.is_null()) {
      properties.erase(item.key_);
    } else {
      properties.insert_or_assign(item.key_, std::move(stored));
    }
  };
  if (const core::NodeValue* node = target->node_if()) {
    // Starting from the staged record keeps writes made through another variable. If m and n are
    // the same node, SET n.a = 1, m.b = 2 keeps a, although the row's copy under m was not
    // refreshed by the first item.
    KORVEL_ASSIGN_OR_RETURN(NodeRecord record, current_node(run, *node));
    if (auto ok = storage::check_unique_single(run.constraint_scope(), record.id, record.labels, item.key_, stored); !ok)
      return std::unexpected(constraint_error(ok.error()));
    if (stored.is_null()) {
      if (auto label = not_null_label(run.manifest(), record.labels, item.key_)) {
        return std::unexpected(ExecError::constraint_violation(fmt::format(
            "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)", *label, item.key_)));
      }
    }
    // This may move the new value out of stored, so the checks that read it stand above. The
    // composite and vector checks below need the map with the change already in it.
    assign(record.properties);
    KORVEL_TRY(check_composite(run, record.id, record.labels, record.properties));
    const std::string changed[] = {item.key_};
    KORVEL_TRY(check_vectors(run, record.labels, record.properties, changed));
    KORVEL_TRY(write_node(run, item.variable_, std::move(record), row));
    return row;
  }
  // A relationship record has no labels, which the checks above work from, so the change goes
  // straight to staging.
  KORVEL_ASSIGN_OR_RETURN(RelRecord record, current_rel(run, *target->rel_if()));
  assign(record.properties);
  KORVEL_TRY(write_rel(run, item.variable_, std::move(record), row));
  return row;
}

// Serves both SET n = map and SET n += map. With {a: 1, b: 2} stored, replacing with {b: 3} leaves
// {b: 3}, while merging {a: null, c: 4} leaves {b: 2, c: 4}.
ExecResult<core::Row> set_properties(const std::string& variable, const cypher::Expr& source, bool replace,
                                     core::Row row, WriteRun& run) {
  KORVEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(source, row, run.params()));
  // Points into value or no_entries, so both must outlive the last use of the entries, which is
  // the collection of changed keys near the end.
  const core::RuntimeMap* entries = nullptr;
  const core::RuntimeMap no_entries;
  if (value.is_null()) {
    // Merging null changes nothing. Replacing with null acts as an empty map and clears every
    // property, still subject to the checks below.
    if (!replace) return row;
    entries = &no_entries;
  } else if (const auto* map = value.get_if<core::RuntimeMap>()) {
    entries = map;
  } else if (const core::NodeValue* node = value.node_if()) {
    // A source node or relationship gives its properties as the expression evaluated them; the
    // staged lookup is done for the target alone.
    entries = &node->properties_;
  } else if (const core::RelValue* rel = value.rel_if()) {
    entries = &rel->properties_;
  } else {
    return std::unexpected(ExecError::runtime(fmt::format("SET {} {} requires a map, node, or relationship, got {}",
                                                          variable, replace ? "=" : "+=", value.type_name())));
  }
  KORVEL_ASSIGN_OR_RETURN(const RuntimeValue* target, set_target(row, variable));
  if (target == nullptr) return row;
  // A null entry removes its key; every other value replaces the key's value.
  auto merged = [&](PropertyMap base) -> ExecResult<PropertyMap> {
    if (replace) base.clear();
    for (const auto& [key, entry] : *entries) {
      if (entry.is_null()) {
        base.erase(key);
        continue;
      }
      KORVEL_ASSIGN_OR_RETURN(core::PropertyValue stored, check_storable_entry(key, entry));
      base.insert_or_assign(key, std::move(stored));
    }
    return base;
  };
  if (const core::NodeValue* node = target->node_if()) {
    KORVEL_ASSIGN_OR_RETURN(NodeRecord record, current_node(run, *node));
    // The old map is moved out and replaced by the result. An entry that cannot be stored returns
    // here, before anything is staged.
    KORVEL_ASSIGN_OR_RETURN(record.properties, merged(std::move(record.properties)));
    KORVEL_TRY(check_unique_each(run, record.id, record.labels, record.properties));
    KORVEL_TRY(check_composite(run, record.id, record.labels, record.properties));
    // Has to see the finished map, because a replacement also drops keys its source does not
    // mention: {name, age} replaced with {age: 3} has no name left.
    if (auto ok = storage::check_not_null(run.manifest(), record.labels, &record.properties); !ok)
      return std::unexpected(constraint_error(ok.error()));
    // The changed keys are those the source names, including null entries that are no longer in
    // the map.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : *entries) keys.push_back(key);
    KORVEL_TRY(check_vectors(run, record.labels, record.properties, std::span<const std::string>(keys)));
    KORVEL_TRY(write_node(run, variable, std::move(record), row));
    return row;
  }
  KORVEL_ASSIGN_OR_RETURN(RelRecord record, current_rel(run, *target->rel_if()));
  KORVEL_ASSIGN_OR_RETURN(record.properties, merged(std::move(record.properties)));
  KORVEL_TRY(write_rel(run, variable, std::move(record), row));
  return row;
}

ExecResult<core::Row> add_labels(const plan::AddLabels& item, core::Row row, WriteRun& run) {
  auto it = row.find(item.variable_);
  if (it != row.end() && it->second.is_null()) return row;
  const core::NodeValue* node = it == row.end() ? nullptr : it->second.node_if();
  if (node == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format(
        "SET {}:Label target must be a Node, got {}", item.variable_,
        core::debug_optional(it == row.end() ? nullptr : &it->second))));
  }
  KORVEL_ASSIGN_OR_RETURN(NodeRecord record, current_node(run, *node));
  std::vector<std::string> added;
  // Labels already present are skipped, and so are repeats within the item, since the search
  // covers those just appended: SET n:B:B on a node with [A] gives labels [A, B] and added [B].
  for (const std::string& label : item.labels_) {
    const bool present = std::find(record.labels.begin(), record.labels.end(), label) != record.labels.end();
    if (present) continue;
    record.labels.push_back(label);
    added.push_back(label);
  }
  // The checks from here on take just the added labels: the properties stay as they were, so only
  // constraints of the new labels come into play. If all labels were present, added is empty and
  // the record is staged again with the same content.
  if (auto ok = storage::check_not_null(run.manifest(), added, &record.properties); !ok)
    return std::unexpected(constraint_error(ok.error()));
  KORVEL_TRY(check_vectors(run, added, record.properties, std::nullopt));
  KORVEL_TRY(check_unique_each(run, record.id, added, record.properties));
  KORVEL_TRY(check_composite(run, record.id, added, record.properties));
  KORVEL_TRY(write_node(run, item.variable_, std::move(record), row));
  return row;
}

}  // namespace

// The row moves through the items and comes back refreshed, so later expressions see earlier
// assignments: SET n.a = 1, n.b = n.a + 1 stores b = 2. An error ends the loop and is returned in
// place of the row.
ExecResult<core::Row> execute_set(const std::vector<plan::SetItem>& items, core::Row row, WriteRun& run) {
  for (const plan::SetItem& item : items) {
    if (const auto* p = std::get_if<plan::SetProperty>(&item)) {
      KORVEL_ASSIGN_OR_RETURN(row, set_property(*p, std::move(row), run));
    } else if (const auto* r = std::get_if<plan::ReplaceProperties>(&item)) {
      KORVEL_ASSIGN_OR_RETURN(row, set_properties(r->variable_, r->value_, true, std::move(row), run));
    } else if (const auto* m = std::get_if<plan::MergeProperties>(&item)) {
      KORVEL_ASSIGN_OR_RETURN(row, set_properties(m->variable_, m->value_, false, std::move(row), run));
    } else {
      KORVEL_ASSIGN_OR_RETURN(row, add_labels(std::get<plan::AddLabels>(item), std::move(row), run));
    }
  }
  return row;
}

}  // namespace korvel::exec
