#include "korvel/read/cache_config.h"

#include "korvel/base/env.h"

namespace korvel::read {

CacheConfig CacheConfig::from(const Lookup& lookup) {
  auto budget = [&](const char* name, std::uint64_t default_mib) {
    return base::mib_budget_bytes(lookup(name), default_mib);
  };
  auto switched = [&](const char* switch_name, const char* budget_name,
                      std::uint64_t default_mib) -> std::optional<std::uint64_t> {
    if (!base::cache_switch_on(lookup(switch_name))) return std::nullopt;
    return budget(budget_name, default_mib);
  };
  CacheConfig c;
  c.sst_cache_bytes = switched(kSstCacheSwitch, kSstCacheBudget, kSstCacheDefaultMib);
  c.decoded_row_group_bytes = budget(kDecodedRowGroupBudget, kDecodedRowGroupDefaultMib);
  c.node_cache_bytes = switched(kNodeCacheSwitch, kNodeCacheBudget, kNodeCacheDefaultMib);
  c.adjacency_bytes = switched(kAdjacencySwitch, kAdjacencyBudget, kAdjacencyDefaultMib);
  return c;
}

CacheConfig CacheConfig::from_env() {
  return from([](const char* name) { return base::env_value(name); });
}

std::uint64_t decoded_rg_cache_budget() {
  return base::env_mib_budget(kDecodedRowGroupBudget, kDecodedRowGroupDefaultMib);
}

}  // namespace korvel::read
