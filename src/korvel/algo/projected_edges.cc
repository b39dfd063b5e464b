#include "korvel/algo/projected_edges.h"

#include <algorithm>
#include <optional>

#include "korvel/base/parallel_for.h"
#include "korvel/core/write_records.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::algo {
namespace {

using core::NodeId;

constexpr std::size_t kDeadlineEvery = 1024;

struct Version {
  NodeId src;
  NodeId dst;
  std::uint64_t lsn;
  double weight;
  bool live;
};

bool same_edge(const Version& a, const Version& b) { return a.src == b.src && a.dst == b.dst; }
bool edge_before(const Version& a, const Version& b) {
  if (a.src != b.src) return a.src < b.src;
  return a.dst < b.dst;
}

core::StorageResult<void> add_memtable_versions(const read::Snapshot& snapshot, std::string_view edge_type,
                                                std::vector<Version>& out) {
  std::optional<core::StorageError> failure;
  snapshot.for_each_memtable_entry([&](const storage::MemKey& key, const storage::MemEntry& entry) {
    const auto* edge = key.as_edge();
    if (failure || !edge || edge->edge_type != edge_type) return;
    double weight = 1.0;
    if (const base::Bytes* payload = entry.op.payload()) {
      auto record = core::EdgeWriteRecord::from_json(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      if (!record) {
        failure = core::StorageError(std::move(record).error());
        return;
      }
      weight = weight_of(record->properties_);
    }
    out.push_back(Version{edge->src, edge->dst, entry.lsn, weight, !entry.op.is_tombstone()});
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// One forward table's records; properties are decoded only for live rows of a table that stores
// some, and only to find the weight.
core::StorageResult<void> add_table_versions(const read::Snapshot& snapshot, const core::SstDescriptor& table,
                                             std::span<const std::string> declared_names, std::vector<Version>& out) {
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, snapshot.fetch_object(table));
  auto reader = table::EdgeSstReader::open(std::move(bytes), snapshot.object_path_text(table.path_));
  if (!reader) return std::unexpected(std::move(reader).error());
  auto records = reader->read_all();
  if (!records) return std::unexpected(std::move(records).error());
  KORVEL_ASSIGN_OR_RETURN(std::optional<table::PropertyColumn> overflow,
                          reader->read_property_streams(read::kOverflowStream));
  KORVEL_ASSIGN_OR_RETURN(std::vector<read::NamedColumn> declared,
                          read::decode_declared_streams(*reader, declared_names));
  out.reserve(out.size() + records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i % kDeadlineEvery == 0) KORVEL_TRY(read::check_read_deadline());
    const table::EdgeSstEntry& r = (*records)[i];
    double weight = 1.0;
    const bool has_overflow = overflow && i < overflow->size() && (*overflow)[i];
    if (!r.tombstone && (has_overflow || !declared.empty())) {
      KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, read::edge_properties_at(overflow, declared, i));
      weight = weight_of(properties);
    }
    out.push_back(Version{r.key, r.partner, r.lsn, weight, !r.tombstone});
  }
  return {};
}

// Keys per part of a parallel walk of one table.
constexpr std::uint64_t kKeysPerPart = 1 << 14;

bool edge_ascends(const ProjectedEdge& a, const ProjectedEdge& b) {
  return a.src < b.src || (a.src == b.src && a.dst < b.dst);
}

// The usual shape after a load: one table of the type, with no tombstone and no property stream,
// and no memtable version over it. Its edges are the projected ones as they stand, read by parts
// of its keys side by side, each part into its own place. Nothing when the table is not of that
// shape, its edges do not strictly ascend, or any step fails: the merge below then reads it as any
// other table and reports what it meets exactly.
std::optional<std::vector<ProjectedEdge>> read_plain_table(const read::Snapshot& snapshot,
                                                           const core::SstDescriptor& table) {
  auto bytes = snapshot.fetch_object(table);
  if (!bytes) return std::nullopt;
  auto reader = table::EdgeSstReader::open(std::move(*bytes), snapshot.object_path_text(table.path_));
  if (!reader) return std::nullopt;
  auto sections = reader->entry_sections();
  if (!sections || !sections->tombstones.empty()) return std::nullopt;
  auto overflow = reader->property_stream(read::kOverflowStream);
  if (!overflow || *overflow) return std::nullopt;

  const std::uint64_t keys = reader->key_count();
  std::vector<ProjectedEdge> out(reader->edge_count());
  const std::size_t parts = static_cast<std::size_t>((keys + kKeysPerPart - 1) / kKeysPerPart);
  std::vector<std::uint8_t> good(parts, 1);
  const auto deadline = read::current_read_deadline();
  const auto* cancel = read::current_query_cancel();
  base::parallel_for(parts, 1, [&](std::size_t from, std::size_t to) {
    const read::ScopedReadDeadline scoped_deadline(deadline);
    const read::ScopedQueryCancel scoped_cancel(cancel);
    for (std::size_t p = from; p < to; ++p) {
      const std::uint64_t first = p * kKeysPerPart, last = std::min(keys, first + kKeysPerPart);
      const std::uint64_t begin = reader->first_edge(first), end = reader->first_edge(last);
      std::uint64_t e = begin;
      auto walked = reader->for_each_entry_in(*sections, first, last, [&](const table::EdgeSstEntry& entry) {
        if (e < end) out[e] = ProjectedEdge{entry.key, entry.partner, 1.0};
        ++e;
      });
      good[p] = walked && e == end && read::check_read_deadline().has_value();
      for (std::uint64_t i = begin + 1; i < end && good[p]; ++i) good[p] = edge_ascends(out[i - 1], out[i]);
    }
  });
  if (std::find(good.begin(), good.end(), 0) != good.end()) return std::nullopt;
  // Across parts, once every part is written: each part's first edge after the last one before it.
  for (std::size_t p = 1; p < parts; ++p) {
    const std::uint64_t begin = reader->first_edge(p * kKeysPerPart);
    if (begin > 0 && begin < out.size() && !edge_ascends(out[begin - 1], out[begin])) return std::nullopt;
  }
  return out;
}

}  // namespace

double weight_of(const core::PropertyMap& properties) {
  auto it = properties.find("weight");
  if (it == properties.end()) return 1.0;
  if (const auto* f = it->second.get_if<double>()) return *f;
  if (const auto* i = it->second.get_if<std::int64_t>()) return static_cast<double>(*i);
  return 1.0;
}

core::StorageResult<std::vector<ProjectedEdge>> read_projected_edges(const read::Snapshot& snapshot,
                                                                     std::string_view edge_type) {
  // Versions in merge order: the memtable first, then the tables in group order.
  std::vector<Version> versions;
  KORVEL_TRY(add_memtable_versions(snapshot, edge_type, versions));
  const std::vector<std::string> declared_names = read::declared_edge_property_names(snapshot.manifest(), edge_type);
  const auto& ssts = snapshot.manifest().ssts_;
  const auto tables = snapshot.sst_index().group(core::SstKind::EdgesFwd, edge_type);
  if (versions.empty() && tables.size() == 1 && declared_names.empty())
    if (auto plain = read_plain_table(snapshot, ssts[tables.front()])) return std::move(*plain);
  for (std::uint64_t position : tables)
    KORVEL_TRY(add_table_versions(snapshot, ssts[position], declared_names, versions));

  // A single table already holds each edge once in order; otherwise a stable sort keeps the merge
  // order within each edge's run, so the first version of greatest LSN is the winner.
  bool strictly_ascending = true;
  for (std::size_t i = 1; i < versions.size() && strictly_ascending; ++i)
    strictly_ascending = edge_before(versions[i - 1], versions[i]);
  if (!strictly_ascending) std::stable_sort(versions.begin(), versions.end(), edge_before);

  std::vector<ProjectedEdge> out;
  out.reserve(versions.size());
  for (std::size_t run = 0; run < versions.size();) {
    std::size_t winner = run, next = run + 1;
    for (; next < versions.size() && same_edge(versions[run], versions[next]); ++next)
      if (versions[next].lsn > versions[winner].lsn) winner = next;
    const Version& v = versions[winner];
    if (v.live) out.push_back(ProjectedEdge{v.src, v.dst, v.weight});
    run = next;
  }
  return out;
}

}  // namespace korvel::algo
