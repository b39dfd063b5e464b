/*
 * Answers whether a key is taken, building the index for its label and property names on first
 * use. The question is brought into canonical order and turned into a key, the index is asked, and
 * only a missing index leads to a scan, an install and a second lookup.
 */
#include "korvel/storage/unique_index_probe.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace korvel::storage {
namespace {

UniqueProbe answer(const OwnerLookup& lookup) {
  switch (lookup.state) {
    case OwnerLookup::State::Held: return UniqueProbe::held(lookup.holder);
    case OwnerLookup::State::Free: return UniqueProbe::free();
    case OwnerLookup::State::NoIndex: break;
  }
  return UniqueProbe::uncovered();
}

}  // namespace

core::StorageResult<UniqueProbe> unique_index_probe(UniqueIndex& index, const LabelScanner& scanner,
                                                    std::string_view label, std::span<const NamedValue> pairs,
                                                    const std::optional<core::NodeId>& exclude) {
  std::vector<NamedValue> sorted(pairs.begin(), pairs.end());
  // Names and values are sorted as pairs, so asking for (b, a) reaches the same index and key as
  // (a, b).
  std::stable_sort(sorted.begin(), sorted.end(), [](const NamedValue& a, const NamedValue& b) { return a.name < b.name; });

  std::vector<const core::PropertyValue*> values;
  UniqueIndexName name{std::string(label), {}};
  for (const auto& pair : sorted) {
    name.properties.emplace_back(pair.name);
    values.push_back(pair.value);
  }
  const auto key = composite_unique_key(values);
  // Decided before any lookup, so a question without a key never costs a scan.
  if (!key) return UniqueProbe::uncovered();

  const OwnerLookup known = index.find_owner(name, *key, exclude);
  if (known.state != OwnerLookup::State::NoIndex) return answer(known);

  // First probe of the pair: build its index without holding the index lock during the scan.
  UniqueKeyIndex built;
  KORVEL_TRY(scanner.scan(label, [&](const core::NodeId& id, const core::PropertyMap& properties) {
    // Nodes without a full key are left out, and the scan still goes on to the end.
    if (auto node_key = unique_key_of_node(name.properties, properties)) built.insert(id, std::move(*node_key));
    return true;
  }));
  index.install(name, std::move(built));
  return answer(index.find_owner(name, *key, exclude));
}

}  // namespace korvel::storage
