// Projections kept between calls: the key is the namespace's store and path, its tables, schema
// and label dictionary, and the options, and the value is the projection of those tables alone. A
// call over a memtable lays its entries on top (or builds afresh where they do not lay on), so no
// call sees an older graph than its snapshot.
#include <fmt/format.h>

#include "korvel/algo/projection.h"
#include "korvel/read/snapshot.h"

namespace korvel::algo {
namespace {

// A projection of the tables depends on the tables, the schema (declared edge types and
// properties, label definitions) and the label dictionary, not on the manifest version, which
// every commit moves on: the key names those, so commits that add no table keep the entry.
std::string projection_key(const read::Snapshot& snapshot, const ProjectionOptions& options) {
  const core::Manifest& manifest = snapshot.manifest();
  std::string key = fmt::format("projection\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", snapshot.store().identity,
                                snapshot.prefix(), manifest.schema_.version_, manifest.label_dict_.size(),
                                static_cast<int>(options.direction));
  for (const auto& table : manifest.ssts_) key += fmt::format("\x1f{}", table.path_);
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

// Whether a projection of the tables alone can be laid over with this call's memtable at all.
bool may_overlay(const ProjectionOptions& options) {
  return !options.labels && options.direction != Direction::Undirected;
}

}  // namespace

Result<std::shared_ptr<const GraphProjection>> shared_projection(const read::Snapshot& snapshot,
                                                                 const ProjectionOptions& options) {
  const bool memtable_empty = snapshot.memtable_empty();
  if (!snapshot.caches() || (!memtable_empty && !may_overlay(options))) {
    KORVEL_ASSIGN_OR_RETURN(GraphProjection built, build_projection(snapshot, options));
    return std::make_shared<const GraphProjection>(std::move(built));
  }
  const std::string key = projection_key(snapshot, options);
  auto base = snapshot.caches()->derived().get<GraphProjection>(key);
  if (!base && memtable_empty) {
    KORVEL_ASSIGN_OR_RETURN(GraphProjection built, build_projection(snapshot, options));
    base = std::make_shared<const GraphProjection>(std::move(built));
    snapshot.caches()->derived().insert(key, base, base->bytes());
    return base;
  }
  if (memtable_empty) return base;
  if (!base) {
    // The tables' projection, read past the memtable. A failure there (an edge type only the
    // memtable knows, say) is left to the build over the whole snapshot to report or not.
    if (auto built = build_projection(*snapshot.tables_only(), options)) {
      base = std::make_shared<const GraphProjection>(std::move(*built));
      snapshot.caches()->derived().insert(key, base, base->bytes());
    }
  }
  if (base)
    if (auto laid = overlay_memtable(snapshot, options, *base)) return std::make_shared<const GraphProjection>(std::move(*laid));
  KORVEL_ASSIGN_OR_RETURN(GraphProjection built, build_projection(snapshot, options));
  return std::make_shared<const GraphProjection>(std::move(built));
}

}  // namespace korvel::algo
