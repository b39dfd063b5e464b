#include "korvel/plan/statistics_cache.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "korvel/plan/build_statistics_catalogue.h"

namespace korvel::plan {
namespace {

// A few manifests at once: one per open client, as a process rarely has more. The oldest goes
// first.
constexpr std::size_t kEntries = 8;

struct Entry {
  // Weak, so that the cache keeps no manifest alive; while the entry exists its control block
  // does, so another manifest can never be taken for this one.
  std::weak_ptr<const core::Manifest> manifest;
  std::shared_ptr<const StatisticsCatalogue> catalogue;
};

struct Cache {
  std::mutex mutex;
  std::vector<Entry> entries;  // oldest first
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: a pool thread may still plan at exit
  return *c;
}

bool same_manifest(const std::weak_ptr<const core::Manifest>& a, const std::shared_ptr<const core::Manifest>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<const StatisticsCatalogue> statistics_for(const std::shared_ptr<const core::Manifest>& manifest) {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    std::erase_if(c.entries, [](const Entry& e) { return e.manifest.expired(); });
    for (const Entry& e : c.entries)
      if (same_manifest(e.manifest, manifest)) return e.catalogue;
  }
  // Built outside the lock: two first queries of one manifest may both build it, with one result.
  auto built = std::make_shared<const StatisticsCatalogue>(build_statistics_catalogue(*manifest));
  std::lock_guard lock(c.mutex);
  for (const Entry& e : c.entries)
    if (same_manifest(e.manifest, manifest)) return e.catalogue;
  if (c.entries.size() >= kEntries) c.entries.erase(c.entries.begin());
  c.entries.push_back(Entry{manifest, built});
  return built;
}

}  // namespace korvel::plan
