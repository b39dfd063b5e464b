/*
 * Finds which tables of a manifest may hold a key, without opening them. Tables are grouped by
 * kind and scope and sorted by smallest key, so a lookup cuts off those that start past the key by
 * binary search and checks the largest key of the rest. Results are positions in the list given to
 * the build, so they only make sense against that same list.
 */
#include "korvel/read/sst_index.h"

#include <algorithm>

namespace korvel::read {

std::shared_ptr<const SstIndex> SstIndex::build(std::span<const core::SstDescriptor> ssts) {
  auto index = std::make_shared<SstIndex>();
  for (std::uint64_t i = 0; i < ssts.size(); ++i) {
    const auto& d = ssts[i];
    index->groups_[GroupKey{d.kind_, d.scope_}].push_back(Table{i, d.min_key_, d.max_key_});
  }
  // std::array compares its bytes as unsigned values, first byte most significant.
  for (auto& [key, tables] : index->groups_)
    std::stable_sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.min_key < b.min_key; });
  return index;
}

std::vector<std::uint64_t> SstIndex::group(core::SstKind kind, std::string_view scope) const {
  std::vector<std::uint64_t> out;
  auto it = groups_.find(std::pair{kind, std::string(scope)});
  if (it == groups_.end()) return out;
  for (const auto& t : it->second) out.push_back(t.position);
  return out;
}

// With smallest keys 10, 20 and 30 and key 20, the search ends at the third table, and the walk
// back tests 20, then 10. Positions therefore come out by descending smallest key, not in manifest
// order.
void SstIndex::append_covering(const std::vector<Table>& tables, const core::SstKey& key,
                               std::vector<std::uint64_t>& out) const {
  auto end = std::upper_bound(tables.begin(), tables.end(), key,
                              [](const core::SstKey& k, const Table& t) { return k < t.min_key; });
  // max_key is not monotonic along the group: a wide early table may cover keys past narrow later
  // ones, so the walk never stops early.
  for (auto it = end; it != tables.begin();) {
    --it;
    if (it->max_key >= key) out.push_back(it->position);
  }
}

std::vector<std::uint64_t> SstIndex::covering(core::SstKind kind, std::string_view scope,
                                              const core::SstKey& key) const {
  std::vector<std::uint64_t> out;
  auto it = groups_.find(std::pair{kind, std::string(scope)});
  if (it != groups_.end()) append_covering(it->second, key, out);
  return out;
}

// A node key alone does not name a scope, so the node groups of all scopes are searched. Results
// are appended group by group and have no overall order.
std::vector<std::uint64_t> SstIndex::node_ssts_covering(const core::SstKey& key) const {
  std::vector<std::uint64_t> out;
  for (const auto& [group_key, tables] : groups_)
    if (group_key.first == core::SstKind::Nodes) append_covering(tables, key, out);
  return out;
}

std::vector<std::uint64_t> SstIndex::all_node_ssts() const {
  std::vector<std::uint64_t> out;
  for (const auto& [group_key, tables] : groups_)
    if (group_key.first == core::SstKind::Nodes)
      for (const auto& t : tables) out.push_back(t.position);
  // Sorting the positions restores manifest order across the groups.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvel::read
