/*
 * Function-local statics build the shared caches on first use, with sizes taken from one
 * configuration, while a client's own set is built anew on each call.
 */
#include "korvel/read/process_caches.h"

namespace korvel::read {

const CacheConfig& process_cache_config() {
  static const CacheConfig config = CacheConfig::from_env();
  return config;
}

std::shared_ptr<CacheSet> process_cache_set() {
  static const std::shared_ptr<CacheSet> set = [] {
    const auto& c = process_cache_config();
    // With no budget set, the static keeps a null pointer for the rest of the process, so callers
    // must expect null.
    if (!c.sst_cache_bytes) return std::shared_ptr<CacheSet>();
    return CacheSet::build(*c.sst_cache_bytes, c.decoded_row_group_bytes, derived_cache_budget(*c.sst_cache_bytes));
  }();
  return set;
}

std::shared_ptr<NodeCache> process_node_cache() {
  static const std::shared_ptr<NodeCache> cache = [] {
    const auto& c = process_cache_config();
    return c.node_cache_bytes ? std::make_shared<NodeCache>(*c.node_cache_bytes) : nullptr;
  }();
  return cache;
}

std::shared_ptr<CacheSet> build_client_cache_set(std::uint64_t cache_bytes) {
  return CacheSet::build(cache_bytes, decoded_rg_cache_budget(), derived_cache_budget(cache_bytes));
}

}  // namespace korvel::read
