#include "korvel/read/table_row_nodes.h"

#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <map>
#include <set>

#include "korvel/read/node_rows.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_rows.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_row_groups.h"
#include "korvel/table/ranged_reader.h"

namespace korvel::read {

using core::StorageResult;

namespace {

std::string derived_group_key(const Snapshot& snapshot, std::uint64_t position, int group) {
  return fmt::format("row-group\x1f{}\x1f{}", derived_table_key(snapshot, position), group);
}

// The node of row `row` (counted from the group's first row) of a decoded group.
StorageResult<NodeAnswer> node_in_group(const Snapshot& snapshot, const core::SstDescriptor& table,
                                        const core::LabelDef& def, const DecodedRowGroup& group, std::int64_t row) {
  for (const auto& batch : group.batches) {
    if (row >= batch->num_rows()) {
      row -= batch->num_rows();
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::OverflowFirst));
    KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
    if (columns.is_tombstone(row)) return NodeAnswer{};
    RowPropertyOptions options;
    options.missing_column_is_error = true;
    const RowPropertyDecoder decoder(*batch, columns, def, options);
    KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, decoder.decode(row));
    return NodeView{id, table::decode_labels_cell(columns.labels, row, snapshot.label_dict(), table.scope_),
                    std::move(properties), columns.lsn_of(row), columns.schema_version_of(row)};
  }
  return std::unexpected(core::StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
}

// A group too large for the row-group cache, and without room in the derived cache, is kept there
// as slices of consecutive rows, each with buffers of its own: the slices holding the rows a read
// asked for, so that a search reading a few rows of it call after call does not decode it whole
// every time.
// The slicing is a function of the footer and the cache's size alone, so every reader finds the
// slices it needs by key.
struct Slicing {
  std::uint64_t rows_per_slice = 0;
  std::uint64_t slices = 0;  // 1: the group is not sliced
};

// Slices of about an eighth of the cache, by the footer's uncompressed size; a group that would need
// more than kMostSlices is not sliced (the cache is then too small for slices to pay).
constexpr std::uint64_t kMostSlices = 1024;

Slicing slicing_of(CacheSet& caches, const parquet::RowGroupMetaData& group) {
  const std::uint64_t target = std::max<std::uint64_t>(1, caches.row_group_cache().shard_capacity(0) / 8);
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(group.num_rows(), 1));
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(group.total_byte_size(), 1));
  const std::uint64_t wanted = std::min(rows, (bytes + target - 1) / target);
  if (wanted > kMostSlices) return {rows, 1};
  const std::uint64_t per_slice = (rows + wanted - 1) / wanted;
  return {per_slice, (rows + per_slice - 1) / per_slice};
}

// Slice keys have the top bit set, above every group number (row groups are counted in an int),
// and the slice in the low bits.
RowGroupKey slice_key(const ObjectKey& key, int group, std::uint64_t slice) {
  return RowGroupKey{key.store, key.path, (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(group) << 16) | slice};
}

// Rows [begin, end) of a decoded group as one batch whose buffers hold those rows alone.
StorageResult<std::shared_ptr<const DecodedRowGroup>> copy_of_rows(const DecodedRowGroup& group, std::int64_t begin,
                                                                   std::int64_t end) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> pieces;
  std::int64_t first = 0;
  for (const auto& batch : group.batches) {
    const std::int64_t from = std::max(begin, first), to = std::min(end, first + batch->num_rows());
    if (from < to) pieces.push_back(batch->Slice(from - first, to - from));
    first += batch->num_rows();
  }
  if (pieces.empty() || first < end)
    return std::unexpected(core::StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < pieces.front()->num_columns(); ++c) {
    arrow::ArrayVector parts;
    for (const auto& piece : pieces) parts.push_back(piece->column(c));
    auto copied = arrow::Concatenate(parts, table::scan_memory_pool());
    if (!copied.ok()) return std::unexpected(core::StorageError::invariant(fmt::format("row-group slice: {}", copied.status().ToString())));
    columns.push_back(std::move(*copied));
  }
  return DecodedRowGroup::make({arrow::RecordBatch::Make(pieces.front()->schema(), end - begin, std::move(columns))});
}

}  // namespace

StorageResult<std::vector<NodeAnswer>> table_nodes_at(const Snapshot& snapshot, std::uint64_t position,
                                                      std::span<const std::uint64_t> rows) {
  std::vector<NodeAnswer> out(rows.size());
  if (rows.empty()) return out;
  const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
  const ObjectKey key = snapshot.object_key(table.path_);
  const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(auto meta, table_metadata(snapshot, table, key, whole));
  const parquet::FileMetaData& file = *meta->file_;

  // The first row of every group, then the group of every row asked for.
  std::vector<std::uint64_t> starts{0};
  for (int g = 0; g < file.num_row_groups(); ++g)
    starts.push_back(starts.back() + static_cast<std::uint64_t>(file.RowGroup(g)->num_rows()));
  std::vector<int> group_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= starts.back())
      return std::unexpected(core::StorageError::invariant(
          fmt::format("row {} is past the end of table {}", rows[i], snapshot.object_path_text(table.path_))));
    group_of[i] = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), rows[i]) - starts.begin()) - 1;
  }
  std::vector<int> groups(group_of.begin(), group_of.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

  // Where each row is read: a decoded group or slice, and the row's place in it.
  std::vector<std::shared_ptr<const DecodedRowGroup>> source(rows.size());
  std::vector<std::int64_t> offset(rows.size());
  const auto& caches = snapshot.caches();
  std::vector<int> missing;
  for (int g : groups) {
    auto held = cached_row_group(snapshot, key, g);
    if (!held && caches) held = caches->derived().get<DecodedRowGroup>(derived_group_key(snapshot, position, g));
    bool found = held != nullptr;
    if (!held && caches) {
      const Slicing slicing = slicing_of(*caches, *file.RowGroup(g));
      std::map<std::uint64_t, std::shared_ptr<const DecodedRowGroup>> slices;
      found = slicing.slices > 1;
      for (std::size_t i = 0; i < rows.size() && found; ++i) {
        if (group_of[i] != g) continue;
        const std::uint64_t in_group = rows[i] - starts[g];
        const std::uint64_t slice = in_group / slicing.rows_per_slice;
        auto& kept = slices[slice];
        if (!kept) kept = caches->row_group_get(slice_key(key, g, slice));
        found = kept != nullptr;
        source[i] = kept;
        offset[i] = static_cast<std::int64_t>(in_group - slice * slicing.rows_per_slice);
      }
    } else {
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (group_of[i] == g) {
          source[i] = held;
          offset[i] = static_cast<std::int64_t>(rows[i] - starts[g]);
        }
    }
    if (!found) missing.push_back(g);
  }
  if (!missing.empty()) {
    KORVEL_ASSIGN_OR_RETURN(auto decoded, kept_row_groups(snapshot, table, def, key, meta, missing, whole));
    for (std::size_t m = 0; m < missing.size(); ++m) {
      const int g = missing[m];
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (group_of[i] == g) {
          source[i] = decoded[m];
          offset[i] = static_cast<std::int64_t>(rows[i] - starts[g]);
        }
      if (!caches) continue;
      const RowGroupKey rg{key.store, key.path, static_cast<std::uint64_t>(g)};
      if (caches->row_group_cache().get(rg) ||
          caches->derived().offer(derived_group_key(snapshot, position, g), decoded[m], decoded[m]->bytes))
        continue;
      const Slicing slicing = slicing_of(*caches, *file.RowGroup(g));
      if (slicing.slices < 2) continue;
      const auto group_rows = static_cast<std::int64_t>(starts[g + 1] - starts[g]);
      std::set<std::uint64_t> asked;
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (group_of[i] == g) asked.insert((rows[i] - starts[g]) / slicing.rows_per_slice);
      for (const std::uint64_t slice : asked) {
        const auto begin = static_cast<std::int64_t>(slice * slicing.rows_per_slice);
        KORVEL_ASSIGN_OR_RETURN(auto copy, copy_of_rows(*decoded[m], begin,
                                                        std::min(group_rows, begin + static_cast<std::int64_t>(slicing.rows_per_slice))));
        caches->row_group_insert(slice_key(key, g, slice), std::move(copy));
      }
    }
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(out[i], node_in_group(snapshot, table, def, *source[i], offset[i]));
  }
  return out;
}

}  // namespace korvel::read
