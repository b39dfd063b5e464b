// Projections kept between calls: the key is the namespace's store and path, the manifest
// version and the options; a projection is only taken from or offered to the cache when the
// snapshot has no memtable entry, so the tables of that version are the whole graph.
#include <fmt/format.h>

#include "korvel/algo/projection.h"
#include "korvel/read/snapshot.h"

namespace korvel::algo {
namespace {

std::string projection_key(const read::Snapshot& snapshot, const ProjectionOptions& options) {
  std::string key = fmt::format("projection\x1f{}\x1f{}\x1f{}\x1f{}", snapshot.store().identity, snapshot.prefix(),
                                snapshot.manifest().version_, static_cast<int>(options.direction));
  auto names = [&](const std::optional<std::vector<std::string>>& list) {
    if (!list) {
      key += "\x1f*";
      return;
    }
    key += fmt::format("\x1f{}", list->size());
    for (const auto& n : *list) key += fmt::format("\x1f{}:{}", n.size(), n);
  };
  names(options.labels);
  names(options.edge_types);
  return key;
}

}  // namespace

Result<std::shared_ptr<const GraphProjection>> shared_projection(const read::Snapshot& snapshot,
                                                                 const ProjectionOptions& options) {
  const bool cacheable = snapshot.caches() && snapshot.memtable_empty();
  std::string key;
  if (cacheable) {
    key = projection_key(snapshot, options);
    if (auto hit = snapshot.caches()->derived().get<GraphProjection>(key)) return hit;
  }
  KORVEL_ASSIGN_OR_RETURN(GraphProjection built, build_projection(snapshot, options));
  auto shared = std::make_shared<const GraphProjection>(std::move(built));
  if (cacheable) snapshot.caches()->derived().insert(std::move(key), shared, shared->bytes());
  return shared;
}

}  // namespace korvel::algo
