// The level-0 tables of one manifest version grouped by (kind, scope), each group sorted by its
// tables' smallest key, so a read finds the tables whose key range holds a key with one binary
// search and a backward walk. Built once per manifest version and shared by its snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/sst_descriptor.h"

namespace korvel::read {

class SstIndex {
 public:
  static std::shared_ptr<const SstIndex> build(std::span<const core::SstDescriptor> ssts);

  // Positions into the manifest's table list, by ascending min_key (manifest order on ties).
  std::vector<std::uint64_t> group(core::SstKind kind, std::string_view scope) const;
  // The group's tables with min_key <= key <= max_key, by descending min_key (the later manifest
  // position first on ties).
  std::vector<std::uint64_t> covering(core::SstKind kind, std::string_view scope, const core::SstKey& key) const;
  // `covering` for every node-table group, group after group.
  std::vector<std::uint64_t> node_ssts_covering(const core::SstKey& key) const;
  // Every node table, in manifest order.
  std::vector<std::uint64_t> all_node_ssts() const;

 private:
  struct Table {
    std::uint64_t position;
    core::SstKey min_key;
    core::SstKey max_key;
  };
  using GroupKey = std::pair<core::SstKind, std::string>;
  void append_covering(const std::vector<Table>& tables, const core::SstKey& key, std::vector<std::uint64_t>& out) const;

  std::map<GroupKey, std::vector<Table>, std::less<>> groups_;
};

}  // namespace korvel::read
