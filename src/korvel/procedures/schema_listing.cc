/*
 * Turns a manifest's index and constraint declarations into rows for two listings of the same
 * shape. Each listing first collects plain entries from the different places that can declare an
 * index or constraint, then hands them to one shared step that sorts them and builds the rows. The
 * output order therefore does not depend on the order of collection.
 */
#include "korvel/procedures/schema_listing.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "korvel/core/property_names.h"

namespace korvel::procedures {
namespace {

// One listing line before it becomes a row, kept as plain strings so that sorting needs no runtime
// values.
struct Entry {
  std::string name;
  std::string type;
  std::string label;
  std::vector<std::string> properties;
};

core::RuntimeValue text(const std::string& s) { return core::RuntimeValue::string(s); }

// Sorted by name, type, label, then properties; std::string and std::vector compare bytes as
// unsigned values and put a prefix first, which is the listing's order.
std::vector<core::Row> to_rows(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The later fields only break ties: two entries named `a` with types "RANGE" and "VECTOR" come
    // out in that order whatever their labels.
    return std::tie(a.name, a.type, a.label, a.properties) < std::tie(b.name, b.type, b.label, b.properties);
  });
  std::vector<core::Row> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    core::RuntimeList properties;
    for (const auto& p : e.properties) properties.push_back(text(p));
    core::Row row;
    // The keys must stay the same as the names in schema_listing_columns.
    row.emplace("name", text(e.name));
    row.emplace("type", text(e.type));
    row.emplace("entityType", text("NODE"));
    row.emplace("labelsOrTypes", core::RuntimeValue::list({text(e.label)}));
    row.emplace("properties", core::RuntimeValue::list(std::move(properties)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<std::string> schema_listing_columns() {
  return {"name", "type", "entityType", "labelsOrTypes", "properties"};
}

std::vector<core::Row> show_indexes_rows(const core::Manifest& manifest) {
  std::vector<Entry> entries;
  for (const auto& [label, def] : manifest.schema_.labels_)
    for (const auto& p : def.properties_)
      if (p.indexed_) entries.push_back({fmt::format("index_{}_{}", label, p.name_), "RANGE", label, {p.name_}});
  for (const auto& v : manifest.vector_indexes_) entries.push_back({v.name_, "VECTOR", v.label_, {v.property_}});
  for (const auto& t : manifest.text_indexes_) entries.push_back({t.name_, "FULLTEXT", t.label_, t.properties_});
  return to_rows(std::move(entries));
}

std::vector<core::Row> show_constraints_rows(const core::Manifest& manifest) {
  const auto& schema = manifest.schema_;
  std::vector<Entry> entries;
  for (const auto& c : schema.constraints_) entries.push_back({c.name_, "UNIQUENESS", c.label_, c.properties_});
  for (const auto& [label, def] : schema.labels_) {
    for (const auto& p : def.properties_) {
      if (!p.unique_) continue;
      const std::vector<std::string> single{p.name_};
      // A property can be flagged unique and also be named by a declared constraint. The declared
      // one is already listed, so the flag adds a row only when no constraint has this label and
      // exactly this one property; a constraint on two properties does not cover it.
      const bool covered = std::any_of(schema.constraints_.begin(), schema.constraints_.end(),
                                       [&](const core::Constraint& c) { return core::same_property_set(c, label, single); });
      if (!covered) entries.push_back({core::unique_constraint_name(label, single), "UNIQUENESS", label, single});
    }
  }
  return to_rows(std::move(entries));
}

}  // namespace korvel::procedures
