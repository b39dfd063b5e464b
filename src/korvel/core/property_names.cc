/*
 * Checks property names and applies schema edits to an in-memory label map. insert_property_name
 * runs validate_property_name just before it appends a definition, so a name the label already has
 * only gets its flags merged and is not checked again. The find functions return pointers into the
 * caller's container, which last only while the element stays in place.
 */
#include "korvel/core/property_names.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvel::core {

Result<void> validate_property_name(std::string_view name) {
  if (name.empty()) return std::unexpected(CoreError::schema("property name must be non-empty"));
  if (name.starts_with("__")) {
    return std::unexpected(CoreError::schema(fmt::format("property name '{}' uses the reserved '__' prefix", name)));
  }
  if (name.starts_with("prop_")) {
    return std::unexpected(CoreError::schema(fmt::format("property name '{}' uses the reserved 'prop_' prefix", name)));
  }
  // These match the whole name, case-sensitively: "lsn" is refused, "lsn2" and "LSN" pass.
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    return std::unexpected(
        CoreError::schema(fmt::format("property name '{}' collides with an engine-managed column", name)));
  }
  return {};
}

StorageResult<void> insert_property_name(LabelMap& labels, std::string_view label, std::string_view name,
                                         DataType data_type, bool unique, bool indexed) {
  auto it = labels.find(label);
  if (it == labels.end()) it = labels.emplace(std::string(label), LabelDef{std::string(label), {}}).first;
  auto& properties = it->second.properties_;
  for (auto& def : properties) {
    if (def.name_ == name) {
      // Flags can only be switched on here: declaring a unique property again with unique false
      // leaves it unique.
      def.unique_ = def.unique_ || unique;
      def.indexed_ = def.indexed_ || indexed;
      return {};
    }
  }
  if (auto ok = validate_property_name(name); !ok) return std::unexpected(StorageError(ok.error()));
  properties.push_back(PropertyDefRepr{std::string(name), data_type, true, unique, indexed});
  return {};
}

// The name follows the order given, so {a, b} and {b, a} yield different names although
// same_property_set treats them as equal.
std::string unique_constraint_name(std::string_view label, const std::vector<std::string>& properties) {
  std::string out = fmt::format("uniq_{}_", label);
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += '_';
    out += properties[i];
  }
  return out;
}

bool same_property_set(const Constraint& constraint, std::string_view label,
                       const std::vector<std::string>& properties) {
  if (constraint.label_ != label) return false;
  // Sorting works on copies because the stored order must survive. Repeats count: {a, a, b}
  // differs from {a, b, b}.
  auto a = constraint.properties_;
  auto b = properties;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

const Constraint* find_constraint_by_name(const std::vector<Constraint>& constraints, std::string_view name) {
  for (const auto& c : constraints) {
    if (c.name_ == name) return &c;
  }
  return nullptr;
}

const LabelDef* find_label_def(const LabelMap& labels, std::string_view label) {
  auto it = labels.find(label);
  return it == labels.end() ? nullptr : &it->second;
}

}  // namespace korvel::core
