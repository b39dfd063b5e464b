// The caches every writer session of the process shares, created from the environment the first
// time they are asked for (the first session open) and kept until the process ends. Absent when
// switched off.
#pragma once

#include <memory>

#include "korvel/read/cache_config.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/node_cache.h"

namespace korvel::read {

// The settings as read at the first call; later changes of the environment have no effect.
const CacheConfig& process_cache_config();
std::shared_ptr<CacheSet> process_cache_set();
std::shared_ptr<NodeCache> process_node_cache();

// A client's own cache set: `cache_bytes` for its table-object cache, the decoded row-group
// budget read afresh.
std::shared_ptr<CacheSet> build_client_cache_set(std::uint64_t cache_bytes);

}  // namespace korvel::read
