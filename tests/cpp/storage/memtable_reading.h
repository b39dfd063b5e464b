// Everything a reader can ask of a memtable map, gathered into one comparable value, so that two
// maps built different ways can be shown to read alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/storage/memtable.h"

namespace korvel::storage::testing {

// The walk with its entries, the size, a find of every key tried, the outgoing and incoming seeks
// of every type and node, the edge types listed by seeks, and the ids listed under every label
// asked for.
struct MapReading {
  std::vector<std::pair<MemKey, MemEntry>> walk;
  std::vector<std::string> edge_types;
  std::size_t size = 0;
  std::vector<std::optional<MemEntry>> found;
  std::vector<std::vector<std::pair<MemKey, MemEntry>>> seeks;
  std::vector<std::vector<core::NodeId>> labelled;
  friend bool operator==(const MapReading&, const MapReading&) = default;
};

// Every node key of `ids` and every edge key between two of them under each of `types`: the keys
// a reading tries to find.
inline std::vector<MemKey> keys_between(const std::vector<core::NodeId>& ids, const std::vector<std::string>& types) {
  std::vector<MemKey> tried;
  for (const core::NodeId& a : ids) {
    tried.push_back(MemKey::node(a));
    for (const core::NodeId& b : ids)
      for (const std::string& t : types) tried.push_back(MemKey::edge(t, a, b));
  }
  return tried;
}

inline MapReading read_all(const MemMap& map, const std::vector<MemKey>& tried, const std::vector<std::string>& types,
                           const std::vector<core::NodeId>& ids, const std::vector<std::uint32_t>& labels = {}) {
  MapReading r;
  for (auto it = map.begin(); it != map.end(); ++it) r.walk.emplace_back(it.key(), it.value());
  r.size = map.size();
  for_each_edge_type(map, [&](std::string_view type) { r.edge_types.emplace_back(type); });
  for (const MemKey& key : tried) {
    const MemEntry* e = map.find(key);
    r.found.push_back(e ? std::optional<MemEntry>(*e) : std::nullopt);
  }
  for (const std::string& type : types)
    for (const core::NodeId& id : ids) {
      for (const bool outgoing : {true, false}) {
        auto& seen = r.seeks.emplace_back();
        auto visit = [&](const MemKey::Edge& edge, const MemEntry& e) {
          seen.emplace_back(MemKey::edge(edge.edge_type, edge.src, edge.dst), e);
        };
        if (outgoing)
          for_each_edge_entry(map, type, &id, visit);
        else
          for_each_incoming_edge_entry(map, type, id, visit);
      }
      auto& from = r.seeks.emplace_back();
      for (auto it = map.lower_bound(MemKey::edge(type, id, core::NodeId())); it != map.end(); ++it)
        from.emplace_back(it.key(), it.value());
    }
  for (const std::uint32_t label : labels) {
    auto& listed = r.labelled.emplace_back();
    map.for_each_labelled(label, [&](const core::NodeId& id) { listed.push_back(id); });
  }
  return r;
}

// The edge types of a walk's edge keys, each once, in walk order (ascending).
inline std::vector<std::string> walked_edge_types(const std::vector<std::pair<MemKey, MemEntry>>& walk) {
  std::vector<std::string> types;
  for (const auto& [key, entry] : walk)
    if (const auto* edge = key.as_edge(); edge && (types.empty() || types.back() != edge->edge_type))
      types.push_back(edge->edge_type);
  return types;
}

}  // namespace korvel::storage::testing
