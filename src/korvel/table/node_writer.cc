#include "korvel/table/node_writer.h"

#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "korvel/base/hex.h"
#include "korvel/table/chunked_file_sink.h"
#include "korvel/table/streamed_file_sink.h"
#include "korvel/base/thread_pool.h"
#include "korvel/base/result.h"
#include "korvel/core/property_names.h"
#include "korvel/table/hll.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_stat_order.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/parquet_internal.h"
#include "korvel/table/parquet_stats.h"
#include "korvel/table/parquet_write_settings.h"

namespace korvel::table {
namespace {

using core::DataTypeKind;
using core::StorageError;

std::unexpected<StorageError> invariant(std::string message) {
  return std::unexpected(StorageError::invariant(std::move(message)));
}

// Batches decoded side by side, and how many may be built ahead of the one being written. Two
// decode faster than the Parquet writer takes them; more would only hold more decoded batches
// (and more thread heaps) beside a flush's memtable.
constexpr std::size_t kNodeBuildThreads = 2;
constexpr std::size_t kNodeBatchesAhead = kNodeBuildThreads + 1;
// Threads that write a batch's columns side by side: the property texts take the longest, the
// ids and the LSNs a good part of what is left.
constexpr int kNodeColumnThreads = 3;

// The widest Int8Vector whose cell width (dim + 4) still fits a signed 32-bit width.
constexpr std::uint64_t kMaxInt8VectorDim = 2147483643;
constexpr std::uint64_t kMaxFloatVectorDim = 2147483647;

bool is_sketched(DataTypeKind kind) {
  switch (kind) {
    case DataTypeKind::FloatVector:
    case DataTypeKind::Int8Vector:
    case DataTypeKind::Json:
      return false;
    default:
      return true;
  }
}

std::shared_ptr<parquet::WriterProperties> writer_properties(std::uint64_t row_group_rows,
                                                             std::int64_t write_batch_values) {
  const auto max_rows = static_cast<std::int64_t>(
      std::min<std::uint64_t>(row_group_rows, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  parquet::WriterProperties::Builder builder;
  builder.compression(parquet::Compression::ZSTD)
      ->compression_level(kZstdLevel)
      ->enable_dictionary()
      ->encoding(parquet::Encoding::PLAIN)
      ->enable_statistics()
      ->enable_page_checksum()
      ->disable_write_page_index()
      ->set_size_statistics_level(parquet::SizeStatisticsLevel::None)
      ->data_page_version(parquet::ParquetDataPageVersion::V2)
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->write_batch_size(write_batch_values)
      ->max_row_group_length(max_rows)
      ->data_pagesize(kDataPageBytes)
      ->dictionary_pagesize_limit(kDictionaryPageBytes)
      ->max_rows_per_page(kDataPageRows)
      ->created_by("korvel version 2.0.1");
  return builder.build();
}

// The Arrow schema as the Arrow-Parquet convention stores it: the IPC schema message (with its
// continuation marker and length) in standard base64.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> arrow_schema_metadata(const arrow::Schema& schema) {
  ARROW_ASSIGN_OR_RAISE(auto serialized, arrow::ipc::SerializeSchema(schema));
  const std::string encoded = arrow::util::base64_encode(
      std::string_view(reinterpret_cast<const char*>(serialized->data()), static_cast<std::size_t>(serialized->size())));
  return arrow::key_value_metadata({"ARROW:schema", std::string(kFooterChecksumKey)},
                                   {encoded, std::string(kFooterChecksumPlaceholder)});
}

// `columns`, if set, encodes and compresses the columns of each batch side by side. Each column
// chunk is buffered on its own until its row group closes, so the file's bytes are the same.
// Row groups close at `row_group_rows` rows here, and at their bytes where the caller starts the
// next one.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const std::shared_ptr<arrow::Schema>& schema, const std::shared_ptr<arrow::io::OutputStream>& sink,
    std::uint64_t row_group_rows, std::int64_t write_batch_values, arrow::internal::Executor* columns) {
  return parquet_glue::catching_parquet([&]() -> arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> {
    auto properties = writer_properties(row_group_rows, write_batch_values);
    // List items keep the Arrow name "item" in the Parquet schema, so readers restore the exact
    // list types (the compliant name "element" would come back instead).
    parquet::ArrowWriterProperties::Builder arrow_builder;
    arrow_builder.set_use_threads(columns != nullptr)->disable_compliant_nested_types();
    if (columns) arrow_builder.set_executor(columns);
    auto arrow_properties = arrow_builder.build();
    std::shared_ptr<parquet::SchemaDescriptor> descriptor;
    ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(schema.get(), *properties, *arrow_properties, &descriptor));
    // The converted fields under a root named as the Arrow-Parquet writers name it.
    const auto& converted = static_cast<const parquet::schema::GroupNode&>(*descriptor->schema_root());
    parquet::schema::NodeVector fields;
    for (int i = 0; i < converted.field_count(); ++i) fields.push_back(converted.field(i));
    auto root = std::static_pointer_cast<parquet::schema::GroupNode>(parquet::schema::GroupNode::Make(
        std::string(kParquetRootName), parquet::Repetition::REQUIRED, fields));
    ARROW_ASSIGN_OR_RAISE(auto metadata, arrow_schema_metadata(*schema));
    auto file_writer = parquet::ParquetFileWriter::Open(sink, root, properties, metadata);
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(arrow::default_memory_pool(), std::move(file_writer),
                                                         schema, arrow_properties, &writer));
    return writer;
  });
}

// First four bytes as eight hex digits and an ellipsis, as order errors show ids.
std::string short_id(std::span<const std::uint8_t> id) { return base::to_hex(id.first(4)) + "\u2026"; }

core::StorageResult<void> check_batch_schema(const arrow::RecordBatch& batch, const arrow::Schema& schema) {
  if (!batch.schema()->Equals(schema, /*check_metadata=*/true))
    return invariant(fmt::format("node SST batch schema mismatch: expected {}, got {}", schema.ToString(true),
                                 batch.schema()->ToString(true)));
  return {};
}

// Runs its action when it goes out of scope.
template <class F>
struct Finally {
  F action;
  explicit Finally(F f) : action(std::move(f)) {}
  ~Finally() { action(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
};

struct WriterState {
  SplitBlockBloom bloom;
  std::map<std::string, HllSketch, std::less<>> sketches;
  std::uint64_t row_count = 0;
  std::uint64_t tombstone_count = 0;
  std::uint64_t min_lsn = UINT64_MAX;
  std::uint64_t max_lsn = 0;
  std::uint64_t schema_version_min = UINT64_MAX;
  std::uint64_t schema_version_max = 0;
  std::optional<std::array<std::uint8_t, 16>> first_id{};
  std::optional<std::array<std::uint8_t, 16>> last_id{};
};

template <class ArrayT>
core::StorageResult<const ArrayT*> engine_column(const arrow::RecordBatch& batch, std::string_view name,
                                                 arrow::Type::type type) {
  auto column = batch.GetColumnByName(std::string(name));
  if (!column) return invariant(fmt::format("missing {} column", name));
  if (column->type_id() != type) return invariant(fmt::format("{} column has wrong array type", name));
  return static_cast<const ArrayT*>(column.get());
}

core::StorageResult<void> account_batch(const arrow::RecordBatch& batch, WriterState& state) {
  KORVEL_ASSIGN_OR_RETURN(auto ids, engine_column<arrow::FixedSizeBinaryArray>(batch, kNodeIdColumn,
                                                                                 arrow::Type::FIXED_SIZE_BINARY));
  KORVEL_ASSIGN_OR_RETURN(auto tombstones, engine_column<arrow::BooleanArray>(batch, kTombstoneColumn, arrow::Type::BOOL));
  KORVEL_ASSIGN_OR_RETURN(auto lsns, engine_column<arrow::UInt64Array>(batch, kLsnColumn, arrow::Type::UINT64));
  KORVEL_ASSIGN_OR_RETURN(auto versions,
                          engine_column<arrow::UInt64Array>(batch, kSchemaVersionColumn, arrow::Type::UINT64));
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    if (ids->IsNull(i)) return invariant("node_id may not be null");
    if (ids->byte_width() != 16) return invariant("node_id row length != 16");
    std::array<std::uint8_t, 16> id;
    std::memcpy(id.data(), ids->GetValue(i), 16);
    if (state.last_id && !(*state.last_id < id))
      return invariant(fmt::format("node SST rows must be sorted by node_id ascending; observed {} after {} at row {}",
                                   short_id(id), short_id(*state.last_id), i));
    state.last_id = id;
    if (!state.first_id) state.first_id = id;
    state.bloom.insert(id);
    if (tombstones->Value(i)) ++state.tombstone_count;
    state.min_lsn = std::min(state.min_lsn, lsns->Value(i));
    state.max_lsn = std::max(state.max_lsn, lsns->Value(i));
    state.schema_version_min = std::min(state.schema_version_min, versions->Value(i));
    state.schema_version_max = std::max(state.schema_version_max, versions->Value(i));
    ++state.row_count;
  }
  return {};
}

void sketch_batch(const arrow::RecordBatch& batch, std::span<const core::PropertyDefRepr> properties,
                  WriterState& state) {
  for (const auto& def : properties) {
    const std::string column_name = property_column_name(def.name_);
    auto sketch = state.sketches.find(column_name);
    auto column = batch.GetColumnByName(column_name);
    if (sketch == state.sketches.end() || !column) continue;
    if (!column->type()->Equals(*property_arrow_type(def.data_type_))) continue;
    sketch->second.add_column(*column, def.data_type_);
  }
}

core::PropertyColumnStats column_stats(const parquet::FileMetaData& metadata, const core::PropertyDefRepr& def,
                                       const WriterState& state) {
  core::PropertyColumnStats stats;
  stats.name_ = property_column_name(def.name_);
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  int leaf = -1;
  for (int c = 0; c < schema.num_columns(); ++c)
    if (schema.Column(c)->name() == stats.name_) {
      leaf = c;
      break;
    }
  if (leaf < 0) return stats;
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    // The chunk refers into its row group's metadata, which must outlive it.
    auto row_group = metadata.RowGroup(rg);
    auto chunk = row_group->ColumnChunk(leaf);
    auto statistics = chunk->statistics();
    if (!chunk->is_stats_set() || !statistics) continue;
    if (statistics->HasNullCount()) {
      const auto nulls = static_cast<std::uint64_t>(statistics->null_count());
      stats.null_count_ = nulls > UINT64_MAX - stats.null_count_ ? UINT64_MAX : stats.null_count_ + nulls;
    }
    if (auto min = stat_scalar_from_parquet(*statistics, def.data_type_, StatBound::Min))
      if (!stats.min_ || !compare_stat_scalars(*stats.min_, *min)) stats.min_ = std::move(min);
    if (auto max = stat_scalar_from_parquet(*statistics, def.data_type_, StatBound::Max))
      if (!stats.max_ || compare_stat_scalars(*stats.max_, *max)) stats.max_ = std::move(max);
  }
  if (auto sketch = state.sketches.find(stats.name_); sketch != state.sketches.end() && !sketch->second.is_empty())
    stats.ndv_estimate_ = sketch->second.encode();
  return stats;
}

}  // namespace

namespace {

// The file as the writer finished it: its bytes when kept in memory, its length and its footer.
struct FinishedTable {
  base::Bytes bytes;  // empty when streamed
  std::uint64_t size = 0;
  std::shared_ptr<parquet::FileMetaData> metadata;
};

// Where a node table goes as it is written: `sink` takes the bytes; once the Parquet writer has
// closed, `finish` seals the footer's checksum and reads the footer back.
struct TableOutput {
  std::shared_ptr<arrow::io::OutputStream> sink;
  std::function<core::StorageResult<FinishedTable>()> finish;
};

TableOutput in_memory_output() {
  auto sink = std::make_shared<ChunkedFileSink>();
  return TableOutput{sink, [sink]() -> core::StorageResult<FinishedTable> {
    FinishedFile file = sink->finish();
    if (!seal_node_table_footer(file.bytes())) return invariant("parquet close: footer checksum entry not found");
    FinishedTable out;
    out.bytes = std::move(file).freeze();
    out.size = out.bytes.size();
    auto reopened = parquet_glue::catching_parquet([&]() -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
      auto source = std::make_shared<arrow::io::BufferReader>(parquet_glue::to_buffer(out.bytes));
      return parquet::ParquetFileReader::Open(source)->metadata();
    });
    if (!reopened.ok()) return invariant(fmt::format("parquet open for stats: {}", reopened.status().ToString()));
    out.metadata = std::move(reopened).ValueUnsafe();
    return out;
  }};
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

TableOutput streamed_output(store::StreamedPut& put) {
  auto sink = std::make_shared<StreamedFileSink>(put);
  return TableOutput{sink, [sink]() -> core::StorageResult<FinishedTable> {
    if (sink->failure()) return std::unexpected(core::StorageError::object_store(sink->failure()->display()));
    // The footer: its metadata, their length (4 bytes) and the magic (4 bytes).
    const std::span<std::uint8_t> tail = sink->tail();
    if (tail.size() < 8 || std::memcmp(tail.data() + tail.size() - 4, "PAR1", 4) != 0)
      return invariant("parquet close: the table ends without a footer");
    const std::uint32_t length = read_u32_le(tail.data() + tail.size() - 8);
    if (length > tail.size() - 8)
      return invariant(fmt::format("parquet close: a footer of {} bytes is longer than the {} bytes kept", length,
                                   StreamedFileSink::kTailBytes));
    const std::span<std::uint8_t> footer = tail.last(std::size_t{length} + 8);
    if (!seal_node_table_footer(footer)) return invariant("parquet close: footer checksum entry not found");
    if (auto rewritten = sink->rewrite_last(footer.size()); !rewritten)
      return std::unexpected(core::StorageError::object_store(rewritten.error().display()));
    FinishedTable out;
    out.size = sink->size();
    auto parsed = parquet_glue::catching_parquet([&]() -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
      return parquet::FileMetaData::Make(footer.data(), static_cast<std::int64_t>(length));
    });
    if (!parsed.ok()) return invariant(fmt::format("parquet open for stats: {}", parsed.status().ToString()));
    out.metadata = std::move(parsed).ValueUnsafe();
    return out;
  }};
}

core::StorageResult<NodeSstWriteResult> write_node_sst_into(const core::LabelDef& label,
                                                            std::span<const MemtableNodeRow> rows,
                                                            const NodeRecordObserver& observe, TableOutput output) {
  const std::uint64_t row_group_rows = row_group_rows_from_env();
  const std::uint64_t row_group_bytes = row_group_bytes_from_env();
  const std::span<const core::PropertyDefRepr> properties = label.properties_;

  for (const auto& def : properties) {
    if (auto valid = core::validate_property_name(def.name_); !valid)
      return invariant(fmt::format("label '{}' contains invalid property '{}': {}", label.name_, def.name_,
                                   valid.error().display()));
    const std::uint64_t dim = def.data_type_.dim_;
    if ((def.data_type_.kind_ == DataTypeKind::Int8Vector && dim > kMaxInt8VectorDim) ||
        (def.data_type_.kind_ == DataTypeKind::FloatVector && dim > kMaxFloatVectorDim))
      return invariant(fmt::format("property '{}' declares a {} of dim {}, beyond what one column can hold",
                                   def.name_, core::data_type_kind_name(def.data_type_.kind_), dim));
  }

  const std::shared_ptr<arrow::Schema> schema = node_sst_schema(properties);
  const NodeTableLayout layout = plan_node_table(rows, row_group_rows, row_group_bytes);
  const std::size_t batch_count = layout.batch_starts_.size();
  // A table of more than one batch has its columns written side by side on threads of its own
  // (the property texts' compression alone would otherwise hold the whole write back).
  std::shared_ptr<arrow::internal::ThreadPool> column_writers;
  if (batch_count > 1) {
    auto made = arrow::internal::ThreadPool::Make(kNodeColumnThreads);
    if (!made.ok()) return invariant(fmt::format("parquet writer init: {}", made.status().ToString()));
    column_writers = std::move(made).ValueUnsafe();
  }
  const std::shared_ptr<arrow::io::OutputStream> sink = output.sink;
  auto writer_made =
      open_parquet_writer(schema, sink, row_group_rows, layout.write_batch_values_, column_writers.get());
  if (!writer_made.ok()) return invariant(fmt::format("parquet writer init: {}", writer_made.status().ToString()));
  std::unique_ptr<parquet::arrow::FileWriter> writer = std::move(writer_made).ValueUnsafe();

  WriterState state{SplitBlockBloom::create(rows.size()), {}};
  for (const auto& def : properties)
    if (is_sketched(def.data_type_.kind_)) state.sketches.try_emplace(property_column_name(def.name_));

  // With more than one batch, batches are decoded and built side by side on threads of their own,
  // a few ahead of the one being written. Each is taken up here in order: accounted (ids, order,
  // LSNs) and sketched, handed to one more thread that writes it while the next is taken up, and
  // its rows shown to the observer from the records its build kept. The Parquet writer is the
  // slowest stage, so its thread does nothing else. The writer and the statistics see the batches
  // one at a time and in order, the observer sees the rows in order, and a failure is reported as
  // a walk batch by batch would meet it. The threads are not the compute pool's, whose queue the
  // rest of a flush keeps full.
  const auto account = [&](const arrow::RecordBatch& batch) -> core::StorageResult<void> {
    KORVEL_TRY(account_batch(batch, state));
    sketch_batch(batch, properties, state);
    return {};
  };
  // A batch is written in slices where row groups start inside it, each group begun explicitly
  // (the writer would only close one by its rows). Called for one batch at a time, in row order.
  std::size_t next_group = 1;  // in layout.group_starts_: where the group after the open one starts
  const auto write_batch = [&](const std::shared_ptr<arrow::RecordBatch>& batch,
                               std::size_t first) -> core::StorageResult<void> {
    const std::size_t end = first + static_cast<std::size_t>(batch->num_rows());
    for (std::size_t at = first; at < end;) {
      const bool group_starts = next_group < layout.group_starts_.size() && layout.group_starts_[next_group] == at;
      if (group_starts) ++next_group;
      const std::size_t stop =
          next_group < layout.group_starts_.size() ? std::min(end, layout.group_starts_[next_group]) : end;
      const auto slice = at == first && stop == end
                             ? batch
                             : batch->Slice(static_cast<std::int64_t>(at - first), static_cast<std::int64_t>(stop - at));
      arrow::Status written = parquet_glue::catching_parquet([&] {
        if (group_starts) ARROW_RETURN_NOT_OK(writer->NewBufferedRowGroup());
        return writer->WriteRecordBatch(*slice);
      });
      if (!written.ok()) return invariant(fmt::format("parquet write: {}", written.ToString()));
      at = stop;
    }
    return {};
  };
  const auto batch_first = [&](std::size_t b) { return layout.batch_starts_[b]; };
  const auto batch_rows = [&](std::size_t b) {
    const std::size_t end = b + 1 < batch_count ? layout.batch_starts_[b + 1] : rows.size();
    return rows.subspan(batch_first(b), end - batch_first(b));
  };
  struct Built {
    core::StorageResult<std::shared_ptr<arrow::RecordBatch>> batch;
    std::vector<core::NodeWriteRecord> records;  // each live row's, in row order
  };
  std::atomic<bool> abandoned{false};  // a batch failed: builds not yet begun are skipped
  // The observer sees each batch's rows on one more thread, in order, and the batch's records are
  // freed there: the thread that takes the batches up then hands the writer the next one sooner.
  std::optional<base::ThreadPool> builders, batch_writer, observer;
  if (batch_count > 1) {
    builders.emplace(std::min(kNodeBuildThreads, batch_count));
    batch_writer.emplace(1);
    if (observe) observer.emplace(1);
  }
  const Finally abandon([&] { abandoned = true; });
  std::deque<std::future<Built>> building;
  std::size_t next_build = 0;
  const auto build_ahead = [&] {
    for (; next_build < batch_count && building.size() < kNodeBatchesAhead; ++next_build)
      building.push_back(builders->submit([&, b = next_build] {
        Built built;
        if (abandoned) return built;
        built.batch = observe ? build_node_columns(schema, properties, batch_rows(b), built.records)
                              : build_node_columns(schema, properties, batch_rows(b), NodeRecordObserver());
        return built;
      }));
  };
  std::optional<std::future<core::StorageResult<void>>> writing;
  const auto finish_writing = [&]() -> core::StorageResult<void> {
    if (!writing) return {};
    batch_writer->wait(*writing);
    core::StorageResult<void> done = writing->get();
    writing.reset();
    return done;
  };
  // One batch is observed at a time: the records of at most one batch more are held meanwhile.
  std::optional<std::future<void>> observing;
  const auto finish_observing = [&] {
    if (!observing) return;
    observer->wait(*observing);
    observing->get();
    observing.reset();
  };
  for (std::size_t b = 0; b < batch_count; ++b) {
    const auto pending = batch_rows(b);
    if (!builders) {
      auto built = build_node_columns(schema, properties, pending, observe);
      KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, std::move(built));
      KORVEL_TRY(check_batch_schema(*batch, *schema));
      KORVEL_TRY(account(*batch));
      KORVEL_TRY(write_batch(batch, batch_first(b)));
      continue;
    }
    build_ahead();
    Built built = building.front().get();
    building.pop_front();
    build_ahead();
    KORVEL_TRY(finish_writing());
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, std::move(built.batch));
    KORVEL_TRY(check_batch_schema(*batch, *schema));
    KORVEL_TRY(account(*batch));
    writing = batch_writer->submit(
        [&write_batch, batch = std::move(batch), first = batch_first(b)] { return write_batch(batch, first); });
    if (observe) {
      finish_observing();
      observing = observer->submit([&observe, pending, records = std::move(built.records)]() mutable {
        std::size_t live = 0;
        for (const MemtableNodeRow& row : pending)
          if (row.upsert_) observe(row, records[live++]);
        // Freed here: the task's state lives on with its future, on the other thread.
        records = std::vector<core::NodeWriteRecord>();
      });
    }
  }
  finish_observing();
  KORVEL_TRY(finish_writing());
  batch_writer.reset();

  arrow::Status closed = parquet_glue::catching_parquet([&] { return writer->Close(); });
  if (!closed.ok()) return invariant(fmt::format("parquet close: {}", closed.ToString()));
  KORVEL_ASSIGN_OR_RETURN(FinishedTable finished, output.finish());
  // Statistics come from the footer of the finished file; no data page is read.
  const parquet::FileMetaData& metadata = *finished.metadata;

  NodeSstWriteResult result;
  result.property_stats_.reserve(properties.size());
  for (const auto& def : properties) result.property_stats_.push_back(column_stats(metadata, def, state));
  result.row_count_ = state.row_count;
  result.tombstone_count_ = state.tombstone_count;
  if (state.first_id) result.min_key_ = *state.first_id;
  if (state.last_id) result.max_key_ = *state.last_id;
  result.min_lsn_ = state.min_lsn;
  result.max_lsn_ = state.max_lsn;
  result.schema_version_min_ = state.schema_version_min;
  result.schema_version_max_ = state.schema_version_max;
  if (finished.size >= kBloomMinTableBytes) result.bloom_ = std::move(state.bloom);
  result.size_bytes_ = finished.size;
  result.bytes_ = std::move(finished.bytes);
  return result;
}

}  // namespace

core::StorageResult<NodeSstWriteResult> write_node_sst(const core::LabelDef& label,
                                                       std::span<const MemtableNodeRow> rows,
                                                       const NodeRecordObserver& observe) {
  return write_node_sst_into(label, rows, observe, in_memory_output());
}

core::StorageResult<NodeSstWriteResult> write_node_sst_streamed(const core::LabelDef& label,
                                                                std::span<const MemtableNodeRow> rows,
                                                                store::StreamedPut& put,
                                                                const NodeRecordObserver& observe) {
  TableOutput output = streamed_output(put);
  const auto sink = std::static_pointer_cast<StreamedFileSink>(output.sink);
  auto written = write_node_sst_into(label, rows, observe, std::move(output));
  // A failed write to the store reaches the Parquet writer as an error of its own: the store's
  // failure is the one to report.
  if (!written && sink->failure()) return std::unexpected(core::StorageError::object_store(sink->failure()->display()));
  return written;
}

}  // namespace korvel::table
