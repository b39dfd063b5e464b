#include "korvel/storage/parquet_load.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "korvel/base/free_memory.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/core/node_id.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/parquet_load_input.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {
namespace {

using core::StorageError;
using core::StorageResult;

constexpr std::int64_t kMaxBatchRows = 8192;
constexpr std::uint64_t kLoadSchemaVersion = 1;

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// Parquet C++ reports some failures by throwing; nothing of it may escape into the engine.
template <class Fn>
auto catching(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
}

// The file's record batches, in file order, each checked in full: the file is outside input and
// every later step reads the arrays without bounds checks.
class BatchSource {
 public:
  static StorageResult<BatchSource> open(const std::string& path, std::int64_t batch_size) {
    if (path.find('\0') != std::string::npos)
      return std::unexpected(invariant(fmt::format("open parquet file {}: path contains a NUL byte", path)));
    // Opened without blocking and checked after opening: a FIFO or device is refused, never waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return std::unexpected(
          invariant(fmt::format("open parquet file {}: {}", path, std::system_category().message(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
      ::close(fd);
      return std::unexpected(invariant(fmt::format("open parquet file {}: not a regular file", path)));
    }
    auto file = arrow::io::ReadableFile::Open(fd);
    if (!file.ok()) {
      ::close(fd);
      return std::unexpected(invariant(fmt::format("open parquet file {}: {}", path, file.status().message())));
    }
    BatchSource source;
    parquet::arrow::FileReaderBuilder builder;
    auto opened = catching([&] { return builder.Open(*file); });
    if (!opened.ok()) return std::unexpected(invariant(fmt::format("open parquet reader: {}", opened.message())));
    parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_size);
    // Plain reads on this thread: a local file gains nothing from the background I/O pool.
    properties.set_pre_buffer(false);
    auto built = catching([&]() -> arrow::Status {
      ARROW_ASSIGN_OR_RAISE(source.file_, builder.properties(properties)->Build());
      ARROW_ASSIGN_OR_RAISE(source.batches_, source.file_->GetRecordBatchReader());
      return arrow::Status::OK();
    });
    if (!built.ok()) return std::unexpected(invariant(fmt::format("build parquet reader: {}", built.message())));
    return source;
  }

  // Rows in the file, as its footer states them.
  std::int64_t rows() const { return file_->parquet_reader()->metadata()->num_rows(); }

  // The next batch, or null at the end of the file.
  StorageResult<std::shared_ptr<arrow::RecordBatch>> next() {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto read = catching([&]() -> arrow::Status {
      ARROW_RETURN_NOT_OK(batches_->ReadNext(&batch));
      return batch ? batch->ValidateFull() : arrow::Status::OK();
    });
    if (!read.ok()) return std::unexpected(invariant(fmt::format("read parquet batch: {}", read.message())));
    return batch;
  }

 private:
  BatchSource() = default;
  std::unique_ptr<parquet::arrow::FileReader> file_;        // outlives the batch reader
  std::unique_ptr<arrow::RecordBatchReader> batches_;
};

core::NodeId id_at(const IdColumn& column, std::int64_t row) {
  return core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(column.values->GetValue(row), 16));
}

// One row of a batch made ready away from the session: its record's JSON, or why the load stops
// at it.
struct PreparedRow {
  base::Bytes payload;
  core::PropertyMap properties;  // nodes: what the unique index learns of the row
  std::optional<StorageError> error;
  // The error came from encoding the record, which staging meets only after the row has taken its
  // LSN (and a node row has interned its label).
  bool after_lsn = false;
};

// Rows per task: enough to outweigh a task's overhead, few enough to spread a batch over the cores.
constexpr std::size_t kPrepareGrain = 512;

// Every row of a batch converted and encoded, in parallel, into `out` (the previous batch's rows,
// whose room is reused). `prepare(row, prepared, text)` appends the row's record to `text` or
// sets its error. Each range stops at its first failed row: the load stops there, so nothing after
// it is needed.
template <class Prepare>
void prepare_rows(std::vector<PreparedRow>& out, std::int64_t rows, Prepare&& prepare) {
  out.clear();
  out.resize(static_cast<std::size_t>(rows));
  base::parallel_for(out.size(), kPrepareGrain, [&](std::size_t begin, std::size_t end) {
    // The range's records are encoded one after another into scratch text, then copied into one
    // buffer of exactly their size that their payloads share: the memtable then keeps one
    // allocation per range of rows rather than one or two per row, and no slack.
    std::string text;
    text.reserve((end - begin) * 64);
    std::size_t ends[kPrepareGrain];
    std::size_t done = begin;
    for (; done < end; ++done) {
      prepare(static_cast<std::int64_t>(done), out[done], text);
      if (out[done].error) break;
      ends[done - begin] = text.size();
    }
    if (done == begin) return;
    auto shared = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    std::size_t offset = 0;
    for (std::size_t i = begin; i < done; ++i) {
      const std::size_t size = ends[i - begin] - offset;
      if (size != 0) out[i].payload = base::Bytes::borrow(shared, shared->data() + offset, size);
      offset += size;
    }
  });
}

// Writes staged between two commits are at most `commit_every` plus one batch less a row. Room is
// made for no more than this many at once, however large the file or `commit_every`; past it the
// lists grow as they otherwise would.
constexpr std::uint64_t kMaxReservedWrites = std::uint64_t{1} << 23;

std::size_t writes_until_commit(std::uint64_t rows_left, std::uint64_t commit_every) {
  std::uint64_t n = rows_left;
  if (commit_every != 0) n = std::min(n, commit_every + static_cast<std::uint64_t>(kMaxBatchRows) - 1);
  return static_cast<std::size_t>(std::min(n, kMaxReservedWrites));
}

// Bulk staging on the session for as long as a load runs, however it ends.
class BulkStaging {
 public:
  explicit BulkStaging(WriterSession& session) : session_(session) {}
  ~BulkStaging() { session_.end_bulk_staging(); }
  BulkStaging(const BulkStaging&) = delete;
  BulkStaging& operator=(const BulkStaging&) = delete;

 private:
  WriterSession& session_;
};

std::unexpected<ParquetLoadError> input_error(StorageError error) {
  return std::unexpected(ParquetLoadError{std::move(error), true});
}
std::unexpected<ParquetLoadError> storage_error(StorageError error) {
  return std::unexpected(ParquetLoadError{std::move(error), false});
}

using StageResult = std::expected<void, ParquetLoadError>;

// The frame both loads share: read batch after batch, stage each with `stage_batch`, and commit
// once exactly `commit_every` rows are staged; a batch is cut where a commit falls due.
template <class StageBatch>
ParquetLoadResult run_load(WriterSession& session, const std::string& path, std::uint64_t commit_every,
                           const LoadStop& stop, StageBatch&& stage_batch) {
  auto opened = BatchSource::open(path, parquet_load_batch_size(commit_every));
  if (!opened) return input_error(std::move(opened.error()));
  BatchSource source = std::move(*opened);
  ParquetLoadOutcome outcome;
  std::uint64_t since_commit = 0;
  const auto file_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(source.rows(), 0));
  const BulkStaging bulk(session);
  session.begin_bulk_staging(writes_until_commit(file_rows, commit_every));
  // Where a stopped load returns the batch to: its start, then each of its commits.
  WriterSession::StagedSavepoint savepoint = session.staged_savepoint();
  auto stopped = [&]() -> ParquetLoadResult {
    session.rollback_to(savepoint);
    return storage_error(core::StorageError::timeout());
  };
  for (;;) {
    auto next = source.next();
    if (!next) return input_error(std::move(next.error()));
    std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
    if (!batch) {
      if (stop.claim && !stop.claim()) return stopped();
      return outcome;
    }
    // An empty batch stages nothing, so it is not checked either.
    const std::int64_t batch_rows = batch->num_rows();
    for (std::int64_t offset = 0; offset < batch_rows;) {
      std::int64_t take = batch_rows - offset;
      if (commit_every != 0) take = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                 static_cast<std::uint64_t>(take), commit_every - since_commit));
      const std::shared_ptr<arrow::RecordBatch> part = take == batch_rows ? batch : batch->Slice(offset, take);
      if (stop.cancelled && stop.cancelled()) return stopped();
      KORVEL_TRY(stage_batch(*part, outcome.rows));
      offset += take;
      since_commit += static_cast<std::uint64_t>(take);
      // The segment's write runs beside the staging of the batches still to come.
      session.stream_staged_wal();
      if (commit_every != 0 && since_commit >= commit_every) {
        if (auto committed = session.commit_batch(); !committed) return storage_error(std::move(committed.error()));
        ++outcome.commits;
        since_commit = 0;
        savepoint = session.staged_savepoint();
        const std::uint64_t read = outcome.rows;
        session.begin_bulk_staging(writes_until_commit(file_rows > read ? file_rows - read : 0, commit_every));
      }
    }
  }
}

// Loads of fewer rows leave too little behind to be worth a walk over the heap.
constexpr std::uint64_t kReturnMemoryRows = std::uint64_t{1} << 16;

// What a load kept between its commits (record blocks, sort buffers, the reader's and the rows'
// buffers) is freed by now; a large load hands the memory back rather than keep it resident.
ParquetLoadResult finish_load(std::vector<PreparedRow>& prepared, ParquetLoadResult result) {
  prepared = {};
  // A stopped or failed load returns at once: the interrupt waits on it.
  if (result && result->rows >= kReturnMemoryRows) base::release_free_memory();
  return result;
}

}  // namespace

std::int64_t parquet_load_batch_size(std::uint64_t commit_every) {
  if (commit_every >= 1 && commit_every < static_cast<std::uint64_t>(kMaxBatchRows))
    return static_cast<std::int64_t>(commit_every);
  return kMaxBatchRows;
}

ParquetLoadResult load_parquet_nodes(WriterSession& session, std::string_view label,
                                                     const std::string& path, std::uint64_t commit_every,
                                                     const LoadStop& stop) {
  std::vector<PreparedRow> prepared;
  return finish_load(prepared, run_load(session, path, commit_every, stop,
                  [&](const arrow::RecordBatch& batch, std::uint64_t& rows) -> StageResult {
                    auto id_column = parquet_loader_check_node_id(batch, "node_id");
                    if (!id_column) return input_error(std::move(id_column.error()));
                    const IdColumn id = *id_column;
                    const int id_columns[] = {id.index};
                    auto property_columns = parquet_loader_check_collisions(batch.schema()->fields(), id_columns);
                    if (!property_columns) return input_error(std::move(property_columns.error()));
                    const std::vector<PropertyColumn> columns = std::move(*property_columns);
                    const PropertyRowReader properties(batch, columns);
                    const std::uint32_t label_id = session.label_id_for(label);
                    prepare_rows(prepared, batch.num_rows(), [&](std::int64_t r, PreparedRow& row, std::string& text) {
                      if (id.values->IsNull(r)) {
                        row.error = invariant(fmt::format("row {}: 'node_id' is null; null ids are not allowed", r));
                        return;
                      }
                      auto props = properties.row(r);
                      if (!props) {
                        row.error = std::move(props.error());
                        return;
                      }
                      core::NodeWriteRecord record{std::move(*props), kLoadSchemaVersion, {label_id}};
                      if (auto written = record.append_json(text); !written) {
                        row.error = std::move(written.error());
                        row.after_lsn = true;
                        return;
                      }
                      row.properties = std::move(record.properties_);
                    });
                    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
                      PreparedRow& row = prepared[static_cast<std::size_t>(r)];
                      if (row.error) {
                        if (row.after_lsn) {
                          session.take_lsn();
                          session.labels().intern(label);
                        }
                        return input_error(std::move(*row.error));
                      }
                      if (auto staged = session.stage_encoded_node_upsert(id_at(id, r), label, std::move(row.payload),
                                                                          row.properties);
                          !staged)
                        return storage_error(std::move(staged.error()));
                      row.properties = {};
                      ++rows;
                    }
                    return {};
                  }));
}

ParquetLoadResult load_parquet_edges(WriterSession& session, std::string_view edge_type,
                                                     const std::string& path, std::uint64_t commit_every,
                                                     const LoadStop& stop) {
  std::vector<PreparedRow> prepared;
  return finish_load(prepared, run_load(session, path, commit_every, stop,
                  [&](const arrow::RecordBatch& batch, std::uint64_t& rows) -> StageResult {
                    auto src_column = parquet_loader_check_node_id(batch, "src");
                    if (!src_column) return input_error(std::move(src_column.error()));
                    auto dst_column = parquet_loader_check_node_id(batch, "dst");
                    if (!dst_column) return input_error(std::move(dst_column.error()));
                    const IdColumn src = *src_column;
                    const IdColumn dst = *dst_column;
                    const int id_columns[] = {src.index, dst.index};
                    auto property_columns = parquet_loader_check_collisions(batch.schema()->fields(), id_columns);
                    if (!property_columns) return input_error(std::move(property_columns.error()));
                    const std::vector<PropertyColumn> columns = std::move(*property_columns);
                    const PropertyRowReader properties(batch, columns);
                    prepare_rows(prepared, batch.num_rows(), [&](std::int64_t r, PreparedRow& row, std::string& text) {
                      if (src.values->IsNull(r) || dst.values->IsNull(r)) {
                        row.error = invariant(fmt::format("row {}: edge 'src'/'dst' endpoints must be non-null", r));
                        return;
                      }
                      auto props = properties.row(r);
                      if (!props) {
                        row.error = std::move(props.error());
                        return;
                      }
                      if (auto written = core::EdgeWriteRecord{std::move(*props), kLoadSchemaVersion}.append_json(text);
                          !written) {
                        row.error = std::move(written.error());
                        row.after_lsn = true;
                      }
                    });
                    // The rows before the first failed one are staged together, each with the
                    // LSN it takes in turn, their records encoded side by side.
                    const auto failed = std::ranges::find_if(prepared, [](const PreparedRow& row) { return row.error.has_value(); });
                    const auto good = static_cast<std::size_t>(failed - prepared.begin());
                    if (good > 0) {
                      if (auto checked = check_edge_type_file_name(edge_type); !checked) {
                        session.take_lsn();
                        return storage_error(std::move(checked.error()));
                      }
                      std::vector<std::uint64_t> lsns(good);
                      for (std::uint64_t& lsn : lsns) lsn = session.take_lsn();
                      std::vector<WalEntry> entries(good);
                      const std::string type(edge_type);
                      base::parallel_for(good, kPrepareGrain * 8, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i) {
                          const auto r = static_cast<std::int64_t>(i);
                          entries[i] = WalEntry{MemKey::edge(type, id_at(src, r), id_at(dst, r)),
                                                WalOp::upsert(std::move(prepared[i].payload)), lsns[i]};
                        }
                      });
                      if (auto staged = session.stage_edge_entries(edge_type, std::move(entries)); !staged)
                        return storage_error(std::move(staged.error()));
                      rows += good;
                    }
                    if (failed != prepared.end()) {
                      if (failed->after_lsn) session.take_lsn();
                      return input_error(std::move(*failed->error));
                    }
                    return {};
                  }));
}

}  // namespace korvel::storage
