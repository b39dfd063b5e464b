#include "korvel/read/row_group_reads.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/base/striped_locks.h"
#include "korvel/read/node_rows.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_access.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_reader_properties.h"
#include "korvel/table/node_row_pages.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

// Ids per table a batch lookup reads page-wise at most.
constexpr std::size_t kPageReadIds = 16;
// Page-wise reads of one row group before it is decoded whole and kept: a first read after an
// open stays small, and a group read again and again is soon answered from memory.
constexpr std::uint32_t kPageReadsBeforeDecoding = 4;
// Rows from which a group of a table held whole is read by pages too.
constexpr std::int64_t kLargeGroupRows = 16384;
// A group whose rows outnumber the ids asked of it this many times over is read from the pages
// that hold those ids.
constexpr std::size_t kSparseShare = 8;

bool large_group(const table::NodeSstMetadata& meta, int group) {
  return meta.file_->RowGroup(group)->num_rows() >= kLargeGroupRows;
}

std::unexpected<StorageError> invariant(std::string message) {
  return std::unexpected(StorageError::invariant(std::move(message)));
}

// An Arrow buffer that keeps the object's bytes alive for as long as anything decoded refers to it.
class OwnedBytesBuffer final : public arrow::Buffer {
 public:
  explicit OwnedBytesBuffer(base::Bytes bytes)
      : arrow::Buffer(bytes.data(), static_cast<std::int64_t>(bytes.size())), bytes_(std::move(bytes)) {}

 private:
  base::Bytes bytes_;
};

std::shared_ptr<arrow::Buffer> buffer_of(const base::Bytes& bytes) { return std::make_shared<OwnedBytesBuffer>(bytes); }

}  // namespace

// Parquet C++ reports some failures by throwing; nothing may escape into the engine.
StorageResult<std::shared_ptr<const table::NodeSstMetadata>> parse_node_table_footer(const base::Bytes& bytes,
                                                                                   const std::string& path) {
  KORVEL_TRY(table::verify_node_table_file(bytes, path));
  try {
    auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer_of(bytes)),
                                                   table::node_sst_reader_properties());
    auto meta = std::make_shared<table::NodeSstMetadata>();
    meta->file_ = reader->metadata();
    return std::shared_ptr<const table::NodeSstMetadata>(std::move(meta));
  } catch (const std::exception& e) {
    return std::unexpected(table::node_table_read_error("parquet open", e.what(), path));
  }
}

namespace {

StorageResult<Batches> read_one_row_group(const base::Bytes& bytes, const std::shared_ptr<parquet::FileMetaData>& meta,
                                          int group, const std::string& path) {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  try {
    auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer_of(bytes)),
                                                 table::node_sst_reader_properties(), meta);
    auto made = parquet::arrow::FileReader::Make(table::scan_memory_pool(), std::move(file));
    if (!made.ok()) return std::unexpected(table::node_table_read_error("parquet metadata reuse", made.status().ToString(), path));
    reader = std::move(*made);
  } catch (const std::exception& e) {
    return std::unexpected(table::node_table_read_error("parquet build", e.what(), path));
  }
  try {
    auto built = reader->GetRecordBatchReader(std::vector<int>{group});
    if (!built.ok()) return std::unexpected(table::node_table_read_error("parquet build", built.status().ToString(), path));
    std::unique_ptr<arrow::RecordBatchReader> batches = std::move(*built);
    Batches out;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      auto read = batches->ReadNext(&batch);
      if (!read.ok()) return std::unexpected(table::node_table_read_error("parquet read", read.ToString(), path));
      if (!batch) break;
      out.push_back(std::move(batch));
    }
    KORVEL_TRY(table::check_decoded_rows(*meta, std::span(&group, 1), out, path));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(table::node_table_read_error("parquet read", e.what(), path));
  }
}

// The table's whole object when a read has it: the one a footer read took, the cached one on the
// ranged road, or the fetched one otherwise; nothing means the read goes by ranges.
StorageResult<std::optional<base::Bytes>> object_for_read(const Snapshot& snap, const core::SstDescriptor& table,
                                                          const ObjectKey& key, const WholeObject& whole) {
  if (whole.looked_up) return whole.bytes;
  if (read_by_ranges(snap, table)) {
    if (snap.caches()) return snap.caches()->sst_get(key);
    return std::nullopt;
  }
  KORVEL_ASSIGN_OR_RETURN(auto bytes, snap.fetch_object(table));
  return std::optional<base::Bytes>(std::move(bytes));
}

// Row group `group` decoded whole, from the object when it is held (`opened`), by ranges otherwise.
StorageResult<Batches> decode_group(const Snapshot& snap, const core::SstDescriptor& table, const ObjectKey& key,
                                    const std::shared_ptr<const table::NodeSstMetadata>& meta,
                                    const std::optional<table::OpenedNodeSst>& opened, int group) {
  if (opened) return read_one_row_group(opened->bytes_, meta->file_, group, key.path);
  auto read = ranged_reader(snap, key.path, table, meta).read_row_groups(std::vector<int>{group}, std::nullopt);
  if (!read)
    return std::unexpected(table::node_table_read_error(fmt::format("parquet stream collect async {}", key.path),
                                                        read.error().display(), key.path));
  auto split = split_batches_by_row_group(*read, std::span(&group, 1), *meta->file_);
  if (!split) return std::unexpected(core::at_object(std::move(split).error(), key.path));
  return std::move(split->front());
}

// Whole-object or ranged decoding of the row groups the caches lack, in ascending order. The
// groups are decoded side by side, so a first scan of a large table does not decode it on one
// thread; the first failing group in order gives the error.
StorageResult<std::vector<Batches>> decode_groups(const Snapshot& snap, const core::SstDescriptor& table,
                                                  const core::LabelDef& def, const ObjectKey& key,
                                                  const std::shared_ptr<const table::NodeSstMetadata>& meta,
                                                  std::span<const int> groups, const WholeObject& whole) {
  KORVEL_ASSIGN_OR_RETURN(const std::optional<base::Bytes> bytes, object_for_read(snap, table, key, whole));
  std::optional<table::OpenedNodeSst> opened;
  if (bytes) {
    KORVEL_ASSIGN_OR_RETURN(opened, table::open_node_sst(def, *bytes, key.path));
  } else {
    KORVEL_TRY(check_ranged_column_count(*meta, def, key.path));
  }
  std::vector<StorageResult<Batches>> read(groups.size());
  base::parallel_for(groups.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) read[i] = decode_group(snap, table, key, meta, opened, groups[i]);
  });
  std::vector<Batches> decoded;
  decoded.reserve(groups.size());
  for (auto& group : read) {
    if (!group) return std::unexpected(std::move(group.error()));
    decoded.push_back(std::move(*group));
  }
  return decoded;
}

}  // namespace

StorageResult<std::shared_ptr<const table::NodeSstMetadata>> table_metadata(const Snapshot& snap,
                                                                          const core::SstDescriptor& table,
                                                                          const ObjectKey& key, WholeObject& whole) {
  const auto& caches = snap.caches();
  if (caches) {
    if (auto hit = caches->node_meta_get(key)) return hit;
  }
  std::shared_ptr<const table::NodeSstMetadata> meta;
  KORVEL_TRY(take_whole_object(snap, table, key, whole));
  if (whole.bytes) {
    KORVEL_ASSIGN_OR_RETURN(meta, parse_node_table_footer(*whole.bytes, key.path));
  } else {
    auto loaded = ranged_reader(snap, key.path, table, nullptr).get_metadata();
    if (!loaded)
      return std::unexpected(table::node_table_read_error(fmt::format("parquet metadata async {}", key.path),
                                                          loaded.error().display(), key.path));
    meta = std::move(*loaded);
  }
  if (caches) caches->node_meta_insert(key, meta);
  return meta;
}

namespace {

// Rows of each batch, ascending.
using ListedRows = std::vector<std::vector<std::uint32_t>>;

// Every row, or with `listed` only the rows it lists (the rows of the ids asked for, as the pass
// over every row would find them, in the same order). With `keys_only` the versions carry no
// properties and no property cell is read.
StorageResult<void> merge_rows(const Snapshot& snap, const core::SstDescriptor& table, const core::LabelDef& def,
                               const Batches& batches, const std::unordered_set<core::NodeId>& remaining,
                               NodeCandidates& candidates, table::NodeColumns read_columns,
                               const ListedRows* listed = nullptr) {
  const bool keys_only = read_columns != table::NodeColumns::kAll;
  RowPropertyOptions options;
  options.missing_column_is_error = true;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& batch = batches[b];
    KORVEL_ASSIGN_OR_RETURN(auto columns, NodeBatchColumns::find(*batch, NodeBatchColumns::Order::OverflowFirst));
    if (listed && (*listed)[b].empty()) continue;
    std::optional<RowPropertyDecoder> decoder;
    if (!keys_only) decoder.emplace(*batch, columns, def, options);
    const std::int64_t rows = listed ? static_cast<std::int64_t>((*listed)[b].size()) : batch->num_rows();
    for (std::int64_t k = 0; k < rows; ++k) {
      const std::int64_t row = listed ? (*listed)[b][k] : k;
      KORVEL_ASSIGN_OR_RETURN(core::NodeId id, columns.id(row));
      if (!remaining.contains(id)) continue;
      const std::uint64_t lsn = columns.lsn_of(row);
      auto current = candidates.find(id);
      if (current != candidates.end() && current->second.lsn >= lsn) continue;
      NodeVersion version{lsn, std::nullopt};
      if (!columns.is_tombstone(row)) {
        core::PropertyMap properties;
        if (decoder) {
          KORVEL_ASSIGN_OR_RETURN(properties, decoder->decode(row));
        }
        version.view = NodeView{id, table::decode_labels_cell(columns.labels, row, snap.label_dict(), table.scope_),
                                std::move(properties), lsn, columns.schema_version_of(row)};
      }
      candidates.insert_or_assign(id, std::move(version));
    }
  }
  return {};
}

}  // namespace

bool read_from_pages(const Snapshot& snap, const core::SstDescriptor& table, const ObjectKey& key,
                     const table::NodeSstMetadata& meta, int group) {
  if (!read_by_ranges(snap, table) && !large_group(meta, group)) return false;
  if (!snap.caches()) return true;
  return snap.caches()->count_page_read(RowGroupKey{key.store, key.path, static_cast<std::uint64_t>(group)}) <=
         kPageReadsBeforeDecoding;
}

std::shared_ptr<const DecodedRowGroup> cached_row_group(const Snapshot& snap, const ObjectKey& key, int group) {
  RowGroupKey rg{key.store, key.path, static_cast<std::uint64_t>(group)};
  return snap.caches() ? snap.caches()->row_group_get(rg) : snap.row_group_memo_get(rg);
}

StorageResult<std::vector<std::optional<Batches>>> rows_from_pages(
    const Snapshot& snap, const core::SstDescriptor& table, const core::LabelDef& def, const ObjectKey& key,
    const std::shared_ptr<const table::NodeSstMetadata>& meta, std::span<const PageRead> reads,
    const WholeObject& whole, table::NodeColumns columns) {
  KORVEL_ASSIGN_OR_RETURN(const std::optional<base::Bytes> bytes, object_for_read(snap, table, key, whole));
  // The same schema check as a whole-group read of the object makes.
  if (bytes) {
    KORVEL_TRY(table::open_node_sst(def, *bytes, key.path));
  } else {
    KORVEL_TRY(check_ranged_column_count(*meta, def, key.path));
  }
  // The groups are read side by side: each read waits mostly on its own pages.
  std::vector<std::optional<Batches>> out(reads.size());
  base::parallel_for(reads.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::shared_ptr<arrow::io::RandomAccessFile> file;
      if (bytes)
        file = std::make_shared<arrow::io::BufferReader>(buffer_of(*bytes));
      else
        file = ranged_reader(snap, key.path, table, meta).random_access_file();
      // A handful of ids is always read from its pages; more only where they are few of the pages.
      auto rows = table::read_node_rows_from_pages(file, meta->file_, reads[i].group, reads[i].ids, key.path, columns,
                                                   reads[i].ids.size() > kPageReadIds);
      if (rows && *rows) out[i] = std::move(**rows);
    }
  });
  return out;
}

StorageResult<void> take_whole_object(const Snapshot& snap, const core::SstDescriptor& table, const ObjectKey& key,
                                      WholeObject& whole) {
  const auto& caches = snap.caches();
  if (!read_by_ranges(snap, table)) {
    KORVEL_ASSIGN_OR_RETURN(whole.bytes, snap.fetch_object(table));
    whole.looked_up = true;
  } else if (caches) {
    whole.bytes = caches->sst_get(key);
    whole.looked_up = true;
  }
  return {};
}

StorageResult<std::vector<Batches>> split_batches_by_counts(const Batches& batches, std::span<const std::int64_t> counts) {
  std::vector<Batches> out(counts.size());
  std::size_t group = 0;
  std::int64_t left = counts.empty() ? 0 : counts[0];
  for (const auto& batch : batches) {
    std::int64_t offset = 0;
    while (offset < batch->num_rows()) {
      while (left == 0) {
        if (group + 1 >= counts.size())
          return invariant("row-group split: decoded more rows than the footer declares");
        left = counts[++group];
      }
      const std::int64_t n = std::min(left, batch->num_rows() - offset);
      out[group].push_back(offset == 0 && n == batch->num_rows() ? batch : batch->Slice(offset, n));
      offset += n;
      left -= n;
    }
  }
  // Requested groups after the last one read may be empty: they declare no rows to wait for.
  while (left == 0 && group + 1 < counts.size() && counts[group + 1] == 0) ++group;
  if (left != 0 || group + 1 < counts.size())
    return invariant("row-group split: decoded fewer rows than the footer declares");
  return out;
}

StorageResult<std::vector<Batches>> split_batches_by_row_group(const Batches& batches, std::span<const int> groups,
                                                               const parquet::FileMetaData& metadata) {
  std::vector<std::int64_t> counts;
  for (int g : groups) counts.push_back(metadata.RowGroup(g)->num_rows());
  return split_batches_by_counts(batches, counts);
}

namespace {

// One decoding of a table's row groups at a time: readers beside each other (the parts of one query,
// or queries) that miss the same groups wait for the first to decode and keep them, instead of each
// decoding and holding a copy of its own.
std::mutex& decode_lock(const std::string& path) {
  static base::StripedLocks<std::mutex> locks;
  return locks.of_hash(std::hash<std::string>{}(path));
}

}  // namespace

StorageResult<std::vector<std::shared_ptr<const DecodedRowGroup>>> kept_row_groups(
    const Snapshot& snap, const core::SstDescriptor& table, const core::LabelDef& def, const ObjectKey& key,
    const std::shared_ptr<const table::NodeSstMetadata>& meta, std::span<const int> groups,
    const WholeObject& whole) {
  std::vector<std::shared_ptr<const DecodedRowGroup>> kept(groups.size());
  std::vector<int> to_decode;
  std::vector<std::size_t> slots;
  // `again`: the look after waiting for another reader, which counts no second miss.
  auto look_up = [&](bool again) {
    to_decode.clear();
    slots.clear();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (kept[i]) continue;
      RowGroupKey rg{key.store, key.path, static_cast<std::uint64_t>(groups[i])};
      if (!snap.caches())
        kept[i] = snap.row_group_memo_get(rg);
      else
        kept[i] = again ? snap.caches()->row_group_peek(rg) : snap.caches()->row_group_get(rg);
      if (!kept[i]) {
        to_decode.push_back(groups[i]);
        slots.push_back(i);
      }
    }
  };
  look_up(false);
  if (to_decode.empty()) return kept;
  const std::lock_guard decoding(decode_lock(key.path));
  const base::ScopedComputePool on_build_pool(base::build_pool());  // others may wait asleep on the lock
  look_up(true);
  if (to_decode.empty()) return kept;
  KORVEL_ASSIGN_OR_RETURN(std::vector<Batches> decoded, decode_groups(snap, table, def, key, meta, to_decode, whole));
  for (std::size_t j = 0; j < to_decode.size(); ++j) {
    auto group = DecodedRowGroup::make(std::move(decoded[j]));
    RowGroupKey rg{key.store, key.path, static_cast<std::uint64_t>(to_decode[j])};
    if (snap.caches())
      snap.caches()->row_group_insert(std::move(rg), group);
    else
      snap.row_group_memo_put(std::move(rg), group);
    kept[slots[j]] = std::move(group);
  }
  return kept;
}

namespace {

// The key columns of row groups `groups` of a table read by ranges, decoded for one lookup and kept
// nowhere, each batch widened to the table's schema with nulls in the other columns.
StorageResult<std::vector<Batches>> decode_group_keys(const Snapshot& snap, const core::SstDescriptor& table,
                                                      const core::LabelDef& def, const ObjectKey& key,
                                                      const std::shared_ptr<const table::NodeSstMetadata>& meta,
                                                      std::span<const int> groups, table::NodeColumns columns) {
  KORVEL_TRY(check_ranged_column_count(*meta, def, key.path));
  std::shared_ptr<arrow::Schema> schema;
  parquet::ArrowReaderProperties properties;
  if (auto st = parquet::arrow::FromParquetSchema(meta->file_->schema(), properties,
                                                  meta->file_->key_value_metadata(), &schema);
      !st.ok())
    return std::unexpected(table::node_table_read_error("parquet open", st.ToString(), key.path));
  std::vector<int> fields;
  for (int f = 0; f < schema->num_fields(); ++f)
    if (table::is_node_column_read(schema->field(f)->name(), columns)) fields.push_back(f);
  auto read = ranged_reader(snap, key.path, table, meta).read_row_groups(std::vector<int>(groups.begin(), groups.end()),
                                                                        fields);
  if (!read)
    return std::unexpected(table::node_table_read_error(fmt::format("parquet stream collect async {}", key.path),
                                                        read.error().display(), key.path));
  auto split_read = split_batches_by_row_group(*read, groups, *meta->file_);
  if (!split_read) return std::unexpected(core::at_object(std::move(split_read).error(), key.path));
  std::vector<Batches> split = std::move(*split_read);
  for (Batches& batches : split)
    for (auto& batch : batches) {
      KORVEL_ASSIGN_OR_RETURN(batch, table::widen_with_nulls(batch, schema));
    }
  return split;
}

// The read of the ids in `ids` that row group g's id range may hold.
PageRead page_read_of(const std::vector<table::RowGroupIdRange>& ranges, int g,
                      const std::vector<table::NodeIdBytes>& ids) {
  const auto held = table::ids_in_range(ranges[static_cast<std::size_t>(g)], ids);
  return PageRead{g, {held.begin(), held.end()}};
}

// Whether the ids a group may hold are few enough to read from their pages: a handful, or a small
// share of a large group's rows (one label's nodes in a table mostly of others), where decoding
// the whole group would cost a first scan many times what it reads.
bool few_for_pages(const table::NodeSstMetadata& meta, int g, std::span<const table::NodeIdBytes> held) {
  return held.size() <= kPageReadIds ||
         held.size() * kSparseShare <= static_cast<std::size_t>(meta.file_->RowGroup(g)->num_rows());
}

}  // namespace

StorageResult<TableRowsOfIds> table_rows_of_ids(const Snapshot& snap, const core::SstDescriptor& table,
                                                std::span<const core::NodeId> pending, table::NodeColumns columns) {
  TableRowsOfIds out;
  const ObjectKey key = snap.object_key(table.path_);
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(auto meta, table_metadata(snap, table, key, whole));

  std::vector<table::NodeIdBytes> ids;
  ids.reserve(pending.size());
  for (const auto& id : pending) ids.push_back(id.bytes());
  auto chosen = table::select_row_groups_for_ids(*meta, ids);
  if (!chosen) return std::unexpected(core::at_object(std::move(chosen).error(), key.path));
  std::vector<int> selected = std::move(*chosen);
  if (selected.empty()) return out;

  const auto& ranges = meta->row_group_id_ranges();
  // Without properties, a table read by ranges whose object is not held gives each group not
  // decoded yet its key columns alone, for this lookup: a few ids from their pages, more from the
  // whole group's key columns. Nothing is kept, and no page read is counted toward decoding.
  if (columns != table::NodeColumns::kAll && ranges && read_by_ranges(snap, table)) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<base::Bytes> bytes, object_for_read(snap, table, key, whole));
    if (!bytes) {
      std::vector<int> whole_groups, key_groups;
      std::vector<PageRead> reads;
      for (int g : selected) {
        if (cached_row_group(snap, key, g)) {
          whole_groups.push_back(g);
          continue;
        }
        PageRead read = page_read_of(*ranges, g, ids);
        if (read.ids.size() <= kPageReadIds)
          reads.push_back(std::move(read));
        else
          key_groups.push_back(g);
      }
      KORVEL_ASSIGN_OR_RETURN(auto rows, rows_from_pages(snap, table, def, key, meta, reads, whole, columns));
      for (std::size_t i = 0; i < reads.size(); ++i) {
        if (rows[i])
          out.from_pages.push_back({reads[i].group, std::move(*rows[i])});
        else
          key_groups.push_back(reads[i].group);
      }
      if (!key_groups.empty()) {
        std::sort(key_groups.begin(), key_groups.end());
        KORVEL_ASSIGN_OR_RETURN(std::vector<Batches> keys, decode_group_keys(snap, table, def, key, meta, key_groups, columns));
        for (std::size_t i = 0; i < key_groups.size(); ++i)
          out.from_pages.push_back({key_groups[i], std::move(keys[i])});
      }
      std::sort(out.from_pages.begin(), out.from_pages.end(),
                [](const TableRowsOfIds::PageRows& a, const TableRowsOfIds::PageRows& b) { return a.group < b.group; });
      KORVEL_ASSIGN_OR_RETURN(auto kept, kept_row_groups(snap, table, def, key, meta, whole_groups, whole));
      for (std::size_t i = 0; i < kept.size(); ++i) out.whole_groups.push_back({whole_groups[i], std::move(kept[i])});
      return out;
    }
  }

  // A few ids in a group not decoded yet (of a table read by ranges, or a large one), or a small
  // share of its rows, are read from their pages alone; a group asked for many, or a small one of a
  // table held whole, is decoded whole and kept for the lookups that follow.
  std::vector<int> whole_groups;
  if (ranges) {
    std::vector<PageRead> reads;
    for (int g : selected) {
      const auto held = table::ids_in_range((*ranges)[static_cast<std::size_t>(g)], ids);
      if (cached_row_group(snap, key, g) || !few_for_pages(*meta, g, held) ||
          !read_from_pages(snap, table, key, *meta, g)) {
        whole_groups.push_back(g);
        continue;
      }
      reads.push_back(PageRead{g, {held.begin(), held.end()}});
    }
    if (!reads.empty()) {
      KORVEL_ASSIGN_OR_RETURN(auto rows, rows_from_pages(snap, table, def, key, meta, reads, whole));
      for (std::size_t i = 0; i < reads.size(); ++i) {
        if (rows[i])
          out.from_pages.push_back({reads[i].group, std::move(*rows[i])});
        else
          whole_groups.push_back(reads[i].group);
      }
      std::sort(whole_groups.begin(), whole_groups.end());
    }
  } else {
    whole_groups = std::move(selected);
  }
  if (whole_groups.empty()) return out;
  KORVEL_ASSIGN_OR_RETURN(auto kept, kept_row_groups(snap, table, def, key, meta, whole_groups, whole));
  for (std::size_t i = 0; i < kept.size(); ++i) out.whole_groups.push_back({whole_groups[i], std::move(kept[i])});
  return out;
}

Batches batches_in_table_order(const TableRowsOfIds& rows) {
  Batches out;
  std::size_t p = 0, w = 0;
  while (p < rows.from_pages.size() || w < rows.whole_groups.size()) {
    const bool page = w == rows.whole_groups.size() ||
                      (p < rows.from_pages.size() && rows.from_pages[p].group < rows.whole_groups[w].group);
    const Batches& batches = page ? rows.from_pages[p++].batches : rows.whole_groups[w++].rows->batches;
    out.insert(out.end(), batches.begin(), batches.end());
  }
  return out;
}

std::size_t PassingTableRead::group_count() const {
  return static_cast<std::size_t>(meta->file_->num_row_groups());
}

StorageResult<PassingTableRead> open_passing_table_read(const Snapshot& snap, const core::SstDescriptor& table) {
  PassingTableRead read;
  read.key = snap.object_key(table.path_);
  read.table = &table;
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(read.meta, table_metadata(snap, table, read.key, whole));
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  KORVEL_ASSIGN_OR_RETURN(const std::optional<base::Bytes> bytes, object_for_read(snap, table, read.key, whole));
  if (bytes) {
    KORVEL_ASSIGN_OR_RETURN(read.opened, table::open_node_sst(def, *bytes, read.key.path));
  } else {
    KORVEL_TRY(check_ranged_column_count(*read.meta, def, read.key.path));
  }
  return read;
}

StorageResult<Batches> read_passing_group(const Snapshot& snap, const PassingTableRead& read, int group) {
  if (auto held = cached_row_group(snap, read.key, group)) return held->batches;
  return decode_group(snap, *read.table, read.key, read.meta, read.opened, group);
}

StorageResult<std::vector<std::shared_ptr<const DecodedRowGroup>>> all_row_groups(const Snapshot& snap,
                                                                                 const core::SstDescriptor& table) {
  const ObjectKey key = snap.object_key(table.path_);
  WholeObject whole;
  KORVEL_ASSIGN_OR_RETURN(auto meta, table_metadata(snap, table, key, whole));
  std::vector<int> groups(static_cast<std::size_t>(meta->file_->num_row_groups()));
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
  return kept_row_groups(snap, table, snap.label_def_for_scope(table.scope_), key, meta, groups, whole);
}

namespace {

// A kept group is searched through its id index where the ids asked for are few beside its rows.
constexpr std::uint64_t kRowsPerIndexedId = 8;

// The rows of `group` holding ids of `remaining`, through the group's id index; nullopt where a
// pass over every row costs less, or where the index could not be built (the pass then meets the
// fault itself).
std::optional<ListedRows> listed_rows(const DecodedRowGroup& group, const std::unordered_set<core::NodeId>& remaining) {
  std::uint64_t rows = 0;
  for (const auto& batch : group.batches) rows += static_cast<std::uint64_t>(batch->num_rows());
  if (rows == 0 || remaining.size() * kRowsPerIndexedId > rows) return std::nullopt;
  const auto& index = group.id_index([](const arrow::RecordBatch& batch, std::vector<core::NodeId>& ids) {
    auto columns = NodeBatchColumns::find(batch, NodeBatchColumns::Order::OverflowFirst);
    if (!columns) return false;
    ids.reserve(static_cast<std::size_t>(batch.num_rows()));
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      auto id = columns->id(row);
      if (!id) return false;
      ids.push_back(*id);
    }
    return true;
  });
  if (index.empty()) return std::nullopt;
  ListedRows listed(group.batches.size());
  for (const core::NodeId& id : remaining) {
    auto at = std::ranges::lower_bound(index, id, {}, &DecodedRowGroup::IdRow::id);
    for (; at != index.end() && at->id == id; ++at) listed[at->batch].push_back(at->row);
  }
  for (auto& batch_rows : listed) std::ranges::sort(batch_rows);
  return listed;
}

}  // namespace

StorageResult<void> collect_table_candidates(const Snapshot& snap, const core::SstDescriptor& table,
                                             std::span<const core::NodeId> pending,
                                             const std::unordered_set<core::NodeId>& remaining,
                                             NodeCandidates& candidates, table::NodeColumns columns) {
  KORVEL_ASSIGN_OR_RETURN(TableRowsOfIds rows, table_rows_of_ids(snap, table, pending, columns));
  const core::LabelDef def = snap.label_def_for_scope(table.scope_);
  for (const auto& read : rows.from_pages)
    KORVEL_TRY(merge_rows(snap, table, def, read.batches, remaining, candidates, columns));
  for (const auto& group : rows.whole_groups) {
    const std::optional<ListedRows> listed = listed_rows(*group.rows, remaining);
    KORVEL_TRY(merge_rows(snap, table, def, group.rows->batches, remaining, candidates, columns,
                          listed ? &*listed : nullptr));
  }
  return {};
}

}  // namespace korvel::read
