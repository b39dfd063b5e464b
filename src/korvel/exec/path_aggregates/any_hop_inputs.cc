/*
 * Lists a snapshot's edge types and live node ids, both by the same path: derive a key from the
 * snapshot, look it up in the derived cache, and on a miss read the snapshot and insert the result
 * with its size in bytes. A snapshot that yields no key is read afresh on each call and nothing is
 * kept. The prefix put before the key keeps the two kinds of entry apart.
 */
#include "korvel/exec/path_aggregates/any_hop_inputs.h"

#include <fmt/format.h>

#include "korvel/read/cache_set.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

struct EdgeTypes {
  std::vector<std::string> names;
  std::uint64_t bytes() const {
    std::uint64_t total = names.capacity() * sizeof(std::string);
    for (const std::string& n : names) total += n.capacity();
    return total;
  }
};

}  // namespace

std::vector<std::string> every_edge_type(const read::Snapshot& snapshot) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (!key) return read::edge_types(snapshot);
  *key = fmt::format("edge-types\x1f{}", *key);
  if (auto hit = snapshot.caches()->derived().get<EdgeTypes>(*key)) return hit->names;
  auto types = std::make_shared<EdgeTypes>(EdgeTypes{read::edge_types(snapshot)});
  snapshot.caches()->derived().insert(*key, types, types->bytes());
  return types->names;
}

ExecResult<std::shared_ptr<const LiveNodes>> live_nodes(const read::Snapshot& snapshot) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("live-nodes\x1f{}", *key);
    if (auto hit = snapshot.caches()->derived().get<LiveNodes>(*key)) return hit;
  }
  // No property is read: the scan lists ids only.
  auto views = snapshot.scan_label(std::nullopt, std::vector<std::string>{}, {});
  // A failed scan returns before the insert, so no error or partial list is cached.
  if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
  auto out = std::make_shared<LiveNodes>();
  out->ids.reserve(views->size());
  for (const read::NodeView& v : *views) out->ids.push_back(v.id);
  std::shared_ptr<const LiveNodes> shared = std::move(out);
  if (key) snapshot.caches()->derived().insert(*key, shared, shared->bytes());
  return shared;
}

}  // namespace korvel::exec
