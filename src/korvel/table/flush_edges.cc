#include "korvel/table/flush_edges.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <mutex>
#include <string>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/property_json.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/table/bloom.h"

namespace korvel::table {
namespace {

constexpr std::size_t kRecordsPerTask = 4096;
// Below this an inverse table's records are sorted in one piece.
constexpr std::size_t kParallelInvertMin = 1 << 16;

// A node id as two big-endian halves, which order like its bytes.
using KeyBits = std::pair<std::uint64_t, std::uint64_t>;
KeyBits key_bits(const core::NodeId& id) {
  std::uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) high = high << 8 | id.bytes()[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) low = low << 8 | id.bytes()[static_cast<std::size_t>(i)];
  return {high, low};
}

core::StorageResult<EdgeSstRecord> upsert_record(const MemtableEdgeEntry& entry, const base::Bytes& payload,
                                                 std::span<const core::PropertyDefRepr> declared) {
  auto record = core::EdgeWriteRecord::from_json(payload.view());
  if (!record) return std::unexpected(core::StorageError(std::move(record).error()));

  EdgeSstRecord out{std::vector<std::optional<std::string>>(declared.size()), std::nullopt, entry.src, entry.dst,
                    entry.lsn, false};
  // An undeclared type's properties all overflow: the decoded map is the overflow object as it is.
  core::PropertyMap overflow;
  if (declared.empty()) overflow.swap(record->properties_);
  for (auto& [name, value] : record->properties_) {
    auto slot = std::ranges::find(declared, name, &core::PropertyDefRepr::name_);
    if (slot == declared.end()) {
      overflow.emplace(name, std::move(value));
      continue;
    }
    // A decoded value always encodes: JSON cannot carry what the writer would refuse.
    std::string text;
    core::property_value_to_json(value, text);
    out.declared[static_cast<std::size_t>(slot - declared.begin())] = std::move(text);
  }
  if (!overflow.empty()) {
    std::string text;
    if (auto written = core::property_map_to_json_checked(overflow, 0, text); !written)
      return std::unexpected(core::StorageError::invariant(
          fmt::format("edge overflow encode: {}", core::StorageError(written.error()).display())));
    out.overflow_json = std::move(text);
  }
  return out;
}

}  // namespace

core::StorageResult<EdgeRecords> build_edge_records(const core::Schema& schema, std::string_view edge_type,
                                                    std::span<const MemtableEdgeEntry> entries) {
  EdgeRecords out;
  if (auto def = schema.edge_types_.find(edge_type); def != schema.edge_types_.end()) out.declaration = def->second;
  const std::span<const core::PropertyDefRepr> declared =
      out.declaration ? std::span<const core::PropertyDefRepr>(out.declaration->properties_)
                      : std::span<const core::PropertyDefRepr>();

  // Records are independent of one another, so they are decoded side by side; the error is the
  // one of the first entry that fails, as a walk in order would meet it.
  out.records.resize(entries.size());
  std::mutex mu;
  std::size_t failed_at = entries.size();
  std::optional<core::StorageError> failure;
  base::parallel_for(entries.size(), kRecordsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const MemtableEdgeEntry& entry = entries[i];
      const base::Bytes* payload = entry.op->payload();
      if (!payload) {
        out.records[i] = EdgeSstRecord{std::vector<std::optional<std::string>>(declared.size()), std::nullopt,
                                       entry.src, entry.dst, entry.lsn, true};
        continue;
      }
      auto record = upsert_record(entry, *payload, declared);
      if (!record) {
        std::lock_guard lock(mu);
        if (i < failed_at) {
          failed_at = i;
          failure = std::move(record.error());
        }
        return;
      }
      out.records[i] = std::move(*record);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

void invert_edge_records(std::vector<EdgeSstRecord>& records) {
  for (EdgeSstRecord& r : records) std::swap(r.key_id, r.partner);
  const auto by_key_then_partner = [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    if (a.key_id != b.key_id) return a.key_id < b.key_id;
    return a.partner < b.partner;
  };
  // (key, partner) pairs are distinct within one edge type, so any correct sort gives the same
  // order. A large set is first split in place into up to 256 runs by the 8 key bits that follow
  // what every key shares, the runs lying in key order; the runs are then sorted side by side.
  if (records.size() < kParallelInvertMin) {
    std::ranges::sort(records, by_key_then_partner);
    return;
  }
  KeyBits lowest{~0ULL, ~0ULL}, highest{0, 0};
  for (const EdgeSstRecord& r : records) {
    const KeyBits k = key_bits(r.key_id);
    lowest = std::min(lowest, k);
    highest = std::max(highest, k);
  }
  // The bits every key shares are those lowest and highest share.
  const unsigned shared = lowest.first != highest.first
                              ? static_cast<unsigned>(std::countl_zero(lowest.first ^ highest.first))
                              : 64 + static_cast<unsigned>(std::countl_zero((lowest.second ^ highest.second) | 1));
  const unsigned shift = shared > 120 ? 0 : 120 - shared;  // the 8 bits below the shared ones
  const auto bucket_of = [shift](const EdgeSstRecord& r) {
    const KeyBits k = key_bits(r.key_id);
    const std::uint64_t bits = shift >= 64 ? k.first >> (shift - 64)
                               : shift == 0 ? k.second
                                            : (k.second >> shift) | (k.first << (64 - shift));
    return static_cast<std::size_t>(bits & 0xFF);
  };
  std::array<std::size_t, 257> start{};
  for (const EdgeSstRecord& r : records) ++start[bucket_of(r) + 1];
  for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
  std::array<std::size_t, 256> next{};
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::size_t b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      const std::size_t target = bucket_of(records[next[b]]);
      if (target == b) {
        ++next[b];
      } else {
        std::swap(records[next[b]], records[next[target]++]);
      }
    }
  }
  base::parallel_for(256, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b)
      std::sort(records.begin() + static_cast<std::ptrdiff_t>(start[b]),
                records.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), by_key_then_partner);
  });
}

core::StorageResult<FlushedTable> name_edge_sst_objects(const store::NamespacePaths& paths, std::string_view edge_type,
                                                        EdgeDirection direction, EdgeSstWriteResult result) {
  const base::Uuid id = base::Uuid::new_v7();
  const std::string_view kind = direction == EdgeDirection::Forward ? "edges-fwd" : "edges-inv";
  const std::string file_name = storage::edge_table_file_name(storage::table_id_text(id), kind, edge_type);

  KORVEL_ASSIGN_OR_RETURN(std::optional<BloomSidecar> bloom,
                          build_bloom_sidecar(paths.object_path(), id, kind, edge_type, result.bloom));

  FlushedTable table;
  core::SstDescriptor& d = table.descriptor;
  d.id_ = id;
  d.kind_ = direction == EdgeDirection::Forward ? core::SstKind::EdgesFwd : core::SstKind::EdgesInv;
  d.scope_ = std::string(edge_type);
  d.level_ = storage::kFlushLevel;
  d.path_ = storage::relative_table_path(file_name);
  d.size_bytes_ = result.bytes.size();
  d.row_count_ = result.edge_count;
  d.created_at_ = base::Timestamp::now();
  d.min_key_ = result.min_key.bytes();
  d.max_key_ = result.max_key.bytes();
  d.min_lsn_ = result.min_lsn;
  d.max_lsn_ = result.max_lsn;
  d.schema_version_min_ = result.schema_version_min;
  d.schema_version_max_ = result.schema_version_max;
  d.kind_specific_ = core::EdgeTableStats{result.key_count, result.tombstone_count, result.degree_histogram};
  if (bloom) {
    d.bloom_ = core::BloomDescriptor{bloom->path_,      bloom->size_bytes_,   bloom->key_count_,
                                     bloom->bits_per_key_, bloom->block_count_, bloom->xxhash3_64_};
    table.bloom = ObjectUpload{std::move(bloom->object_key_), std::move(bloom->bytes_)};
  }
  table.object_path = storage::table_object_path(paths, file_name);
  table.bytes = std::move(result.bytes);
  return table;
}

}  // namespace korvel::table
