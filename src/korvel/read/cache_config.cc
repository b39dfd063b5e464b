/*
 * Turns settings and the machine's memory into cache budgets in bytes. The budget rules take their
 * inputs as arguments: CacheConfig::from gets a lookup function, the longer derived_cache_budget a
 * setting and two sizes. Thin wrappers, from_env and the shorter derived_cache_budget, feed them
 * the process environment and what sysconf reports.
 */
#include "korvel/read/cache_config.h"

#include <unistd.h>

#include <algorithm>

#include "korvel/base/env.h"

namespace korvel::read {

CacheConfig CacheConfig::from(const Lookup& lookup, std::uint64_t physical_bytes) {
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
  // The default is given in MiB, so the eighth is brought down from bytes: 16 GiB gives 2048,
  // while 2 GiB gives 256 and unknown memory 0, both raised to 512.
  c.adjacency_bytes = switched(kAdjacencySwitch, kAdjacencyBudget,
                              std::max(kAdjacencyDefaultMib, physical_bytes / 8 / (std::uint64_t{1} << 20)));
  return c;
}

CacheConfig CacheConfig::from_env() {
  return from([](const char* name) { return base::env_value(name); }, physical_memory_bytes());
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, so both signs are checked before the casts, which would turn -1
  // into a huge size.
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

std::uint64_t derived_cache_budget(std::optional<std::string_view> setting, std::uint64_t physical_bytes,
                                   std::uint64_t table_cache_bytes) {
  // A setting that does not parse counts as unset and falls through to the memory rule.
  if (base::parse_u64_setting(setting)) return base::mib_budget_bytes(setting, 0);
  return std::max(physical_bytes / 4, table_cache_bytes);
}

std::uint64_t derived_cache_budget(std::uint64_t table_cache_bytes) {
  // An unknown machine keeps the table-object cache's budget.
  const std::uint64_t physical = physical_memory_bytes();
  const auto setting = base::env_value(kDerivedCacheBudget);
  return derived_cache_budget(setting ? std::optional<std::string_view>(*setting) : std::nullopt, physical,
                              table_cache_bytes);
}

std::uint64_t decoded_rg_cache_budget() {
  return base::env_mib_budget(kDecodedRowGroupBudget, kDecodedRowGroupDefaultMib);
}

}  // namespace korvel::read
