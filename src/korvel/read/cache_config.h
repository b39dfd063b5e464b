// The cache switches and budgets of the environment. The rules are pure functions of the
// variables' values so they can be tested without touching the process environment; the
// process-wide caches read them once, the first time they are asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::read {

inline constexpr char kSstCacheSwitch[] = "KORVEL_SST_CACHE";
inline constexpr char kSstCacheBudget[] = "KORVEL_SST_CACHE_BUDGET_MIB";
inline constexpr char kDecodedRowGroupBudget[] = "KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB";
inline constexpr char kNodeCacheSwitch[] = "KORVEL_NODE_CACHE";
inline constexpr char kNodeCacheBudget[] = "KORVEL_NODE_CACHE_BUDGET_MIB";
inline constexpr char kAdjacencySwitch[] = "KORVEL_ADJACENCY";
inline constexpr char kAdjacencyBudget[] = "KORVEL_ADJACENCY_BUDGET_MIB";
inline constexpr char kDerivedCacheBudget[] = "KORVEL_DERIVED_CACHE_BUDGET_MIB";

inline constexpr std::uint64_t kSstCacheDefaultMib = 256;
inline constexpr std::uint64_t kDecodedRowGroupDefaultMib = 256;
inline constexpr std::uint64_t kNodeCacheDefaultMib = 256;
inline constexpr std::uint64_t kAdjacencyDefaultMib = 512;
// What a client's own table-object cache holds when it is given no size.
inline constexpr std::uint64_t kClientCacheDefaultBytes = 67108864;

// A budget of none means the cache is switched off (its budget variable is then not read).
struct CacheConfig {
  std::optional<std::uint64_t> sst_cache_bytes;
  std::uint64_t decoded_row_group_bytes = 0;
  std::optional<std::uint64_t> node_cache_bytes;
  std::optional<std::uint64_t> adjacency_bytes;

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // `physical_bytes`: the machine's memory (0: unknown). The adjacency, a derived piece a whole
  // edge type large, takes an eighth of it when its budget is not set, and never less than its
  // fixed default: a hop over both directions of ten million edges needs both kept at once, and a
  // budget that holds one builds the other again at every lookup.
  static CacheConfig from(const Lookup& lookup, std::uint64_t physical_bytes = 0);
  static CacheConfig from_env();

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// The budget of what is derived from tables (vector matrices, term indexes, label columns, graph
// projections): KORVEL_DERIVED_CACHE_BUDGET_MIB when set, else a quarter of the machine's memory
// (`physical_bytes`), and never below the table-object cache's budget. A matrix of half a million
// 384-float vectors is most of a GiB, so a budget sized like the table-object cache would rebuild
// it at every call of a user who set nothing.
std::uint64_t derived_cache_budget(std::optional<std::string_view> setting, std::uint64_t physical_bytes,
                                   std::uint64_t table_cache_bytes);
// The same with the process environment and this machine's memory, read afresh on every call.
std::uint64_t derived_cache_budget(std::uint64_t table_cache_bytes);

// This machine's memory in bytes; 0 where the system does not say.
std::uint64_t physical_memory_bytes();

// KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB in bytes, read afresh on every call (each client's own
// cache set is sized when the client is built).
std::uint64_t decoded_rg_cache_budget();

}  // namespace korvel::read
