#include "korvel/storage/parquet_load.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "korvel/base/free_memory.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/base/thread_pool.h"
#include "korvel/core/node_id.h"
#include "korvel/core/storage_allocation.h"
#include "korvel/core/write_records.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/parquet_load_input.h"
#include "korvel/storage/wal_entry.h"
#include "korvel/storage/wal_format.h"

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
  } catch (const std::bad_alloc& e) {
    return arrow::Status::OutOfMemory(e.what());
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
}

// What a load reports when reading the file ran out of memory: no fault of the file.
StorageError load_out_of_memory() { return core::storage_allocation_failed("a Parquet load"); }

// A failed read of the file: `context: message`, or the load's out-of-memory error when that was
// the reason.
StorageError read_failure(std::string_view context, const arrow::Status& status) {
  if (status.IsOutOfMemory()) return load_out_of_memory();
  return invariant(fmt::format("{}: {}", context, status.message()));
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
    if (!opened.ok()) return std::unexpected(read_failure("open parquet reader", opened));
    parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_size);
    // Plain reads on this thread: a local file gains nothing from the background I/O pool.
    properties.set_pre_buffer(false);
    auto built = catching([&]() -> arrow::Status {
      ARROW_ASSIGN_OR_RAISE(source.file_, builder.properties(properties)->Build());
      ARROW_ASSIGN_OR_RAISE(source.batches_, source.file_->GetRecordBatchReader());
      return arrow::Status::OK();
    });
    if (!built.ok()) return std::unexpected(read_failure("build parquet reader", built));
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
    if (!read.ok()) return std::unexpected(read_failure("read parquet batch", read));
    return batch;
  }

 private:
  BatchSource() = default;
  std::unique_ptr<parquet::arrow::FileReader> file_;        // outlives the batch reader
  std::unique_ptr<arrow::RecordBatchReader> batches_;
};

// The file's batches read on a thread of the load's own, up to kDepth of them ahead of the batch
// being staged, so that decoding the next batches overlaps the staging of this one. They come in
// file order, a failure in its place, exactly as reading them one by one here would give them.
class ReadAhead {
 public:
  static constexpr std::size_t kDepth = 16;

  explicit ReadAhead(BatchSource source) : source_(std::move(source)) {}
  // Reads still queued return at once; the reader is done with the file before it closes.
  ~ReadAhead() {
    abandoned_ = true;
    reader_.shutdown();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::int64_t rows() const { return source_.rows(); }

  StorageResult<std::shared_ptr<arrow::RecordBatch>> next() {
    while (pending_.size() < kDepth) pending_.push_back(reader_.submit([this] { return read_one(); }));
    // Waited on directly: the reader's tasks must not run on this thread beside the reader's own.
    auto batch = pending_.front().get();
    pending_.pop_front();
    return batch;
  }

 private:
  StorageResult<std::shared_ptr<arrow::RecordBatch>> read_one() {
    if (ended_ || abandoned_) return nullptr;
    auto batch = source_.next();
    if (!batch || !*batch) ended_ = true;
    return batch;
  }

  BatchSource source_;
  bool ended_ = false;  // on the reader's thread only: the end or a failure was met
  std::atomic<bool> abandoned_{false};
  base::ThreadPool reader_{1};  // after the source, so it stops first
  std::deque<std::future<StorageResult<std::shared_ptr<arrow::RecordBatch>>>> pending_;
};

core::NodeId id_at(const IdColumn& column, std::int64_t row) {
  return core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(column.values->GetValue(row), 16));
}

// One row of a round made ready away from the session: its record's JSON, or why the load stops
// at it.
struct PreparedRow {
  base::Bytes payload;
  core::PropertyMap properties;  // nodes: what the unique index learns of the row
  std::optional<StorageError> error;
  // The error came from encoding the record, which staging meets only after the row has taken its
  // LSN (and a node row has interned its label).
  bool after_lsn = false;
};

// Rows per task: enough to outweigh a task's overhead, few enough to spread a round over the cores.
constexpr std::size_t kPrepareGrain = 1024;

// The record batches staged together, in file order: whole batches, or the slices of them a
// commit cuts. Row positions count over the round; `starts` holds each part's first position and,
// last, the round's size.
struct Round {
  std::vector<std::shared_ptr<arrow::RecordBatch>> parts;
  std::vector<std::size_t> starts{0};

  std::size_t rows() const { return starts.back(); }
  bool empty() const { return parts.empty(); }
  void add(std::shared_ptr<arrow::RecordBatch> part) {
    starts.push_back(starts.back() + static_cast<std::size_t>(part->num_rows()));
    parts.push_back(std::move(part));
  }
  // Keeps the first `n` parts.
  void keep(std::size_t n) {
    parts.resize(n);
    starts.resize(n + 1);
  }
  void clear() { keep(0); }
  // The part that holds round position `i`.
  std::size_t part_of(std::size_t i) const {
    return static_cast<std::size_t>(std::ranges::upper_bound(starts, i) - starts.begin()) - 1;
  }
  // Calls `fn(i, part, row)` for round positions [begin, end) in order, `row` counting within its
  // part, for as long as it returns true; returns the position it stopped at.
  template <class Fn>
  std::size_t for_each_row(std::size_t begin, std::size_t end, Fn&& fn) const {
    std::size_t part = part_of(begin);
    for (std::size_t i = begin; i < end; ++i) {
      while (i >= starts[part + 1]) ++part;
      if (!fn(i, part, static_cast<std::int64_t>(i - starts[part]))) return i;
    }
    return end;
  }
};

// Every row of a round converted and encoded, in parallel, into `out` (the previous round's rows,
// whose room is reused). `prepare(part, row, prepared, text)` appends the record of `row` (0-based
// within its part, as the messages count it) to `text` or sets its error; once a range's payloads
// are in place, `finish(begin, end)` runs over its rows that did not fail. Each range stops at its
// first failed row: the load stops there, so nothing after it is needed. Returns the position of
// the round's first failed row, or its size.
template <class Prepare, class Finish>
std::size_t prepare_rows(std::vector<PreparedRow>& out, const Round& round, Prepare&& prepare, Finish&& finish) {
  // Each range empties its own rows: cleared and refilled here, they would cost the caller alone
  // a pass over every row.
  out.resize(round.rows());
  std::atomic<std::size_t> first_failed{out.size()};
  base::parallel_for(out.size(), kPrepareGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = PreparedRow{};
    // The range's records are encoded one after another into scratch text, then copied into one
    // buffer of exactly their size that their payloads share: the memtable then keeps one
    // allocation per range of rows rather than one or two per row, and no slack.
    std::string text;
    text.reserve((end - begin) * 64);
    std::size_t ends[kPrepareGrain];
    const std::size_t done = round.for_each_row(begin, end, [&](std::size_t i, std::size_t part, std::int64_t row) {
      prepare(part, row, out[i], text);
      if (out[i].error) return false;
      ends[i - begin] = text.size();
      return true;
    });
    if (done < end) {
      std::size_t seen = first_failed.load();
      while (done < seen && !first_failed.compare_exchange_weak(seen, done)) {
      }
    }
    if (done == begin) return;
    auto shared = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
    std::size_t offset = 0;
    for (std::size_t i = begin; i < done; ++i) {
      const std::size_t size = ends[i - begin] - offset;
      if (size != 0) out[i].payload = base::Bytes::borrow(shared, shared->data() + offset, size);
      offset += size;
    }
    finish(begin, done);
  });
  return first_failed.load();
}

// Gives `entries`, in order, the next LSNs of the session, as taking them one by one would.
void take_lsns(WriterSession& session, std::span<WalEntry> entries) {
  const std::uint64_t first = session.take_lsns(entries.size());
  base::parallel_for(entries.size(), std::size_t{1} << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i].lsn = LsnCounter::nth(first, i);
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

// Rows staged together at most: a few batches, so that each parallel step of staging has enough
// work to spread and the load waits on the cores a few times per round rather than per batch.
constexpr std::size_t kRoundRows = std::size_t{8} * kMaxBatchRows;

// The frame both loads share: read batch after batch, gather them into rounds, stage each round
// with `stage_round`, and commit once exactly `commit_every` rows are staged; a batch is cut where
// a commit falls due, and a round ends there. Staging a round does what staging its parts one
// after another would: the same rows staged, the same LSNs, the same first failure.
template <class StageRound>
ParquetLoadResult run_load(WriterSession& session, const std::string& path, std::uint64_t commit_every,
                           const LoadStop& stop, StageRound&& stage_round) {
  auto opened = BatchSource::open(path, parquet_load_batch_size(commit_every));
  if (!opened) {
    if (opened.error() == load_out_of_memory()) return storage_error(std::move(opened.error()));
    return input_error(std::move(opened.error()));
  }
  ReadAhead source(std::move(*opened));
  ParquetLoadOutcome outcome;
  std::uint64_t since_commit = 0;  // rows gathered since the last commit, staged or in the round
  const auto file_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(source.rows(), 0));
  const BulkStaging bulk(session);
  session.begin_bulk_staging(writes_until_commit(file_rows, commit_every),
                             commit_every == 0 || file_rows <= commit_every);
  // Where a stopped load returns the batch to: its start, then each of its commits.
  WriterSession::StagedSavepoint savepoint = session.staged_savepoint();
  // A commit still writing when the load ends is waited for. Had it failed, the load would have
  // ended there, with its error: whatever happened since gives way to it.
  auto settled = [&](ParquetLoadResult result) -> ParquetLoadResult {
    if (auto committed = session.settle_background_commit(); !committed)
      return storage_error(std::move(committed.error()));
    return result;
  };
  auto stopped = [&]() -> ParquetLoadResult {
    session.rollback_to(savepoint);
    return settled(storage_error(core::StorageError::timeout()));
  };
  Round round;
  // A refused allocation stops the load as an interrupt does, with its own error: what it staged
  // since its last commit goes, its commits stay.
  auto out_of_memory = [&]() -> ParquetLoadResult {
    round.clear();
    session.rollback_to(savepoint);
    return settled(storage_error(load_out_of_memory()));
  };
  auto stage = [&]() -> StageResult {
    if (round.empty()) return {};
    KORVEL_TRY(stage_round(round, outcome.rows));
    round.clear();
    // The segment's write runs beside the staging of the rounds still to come; the commit due
    // next will hold the batch as it is and the rows still to come before it: those before the
    // next commit falls due, or the file's last ones.
    const std::uint64_t file_left = file_rows > outcome.rows ? file_rows - outcome.rows : 0;
    session.stream_staged_wal(WalStreamFeed::kMinRecords,
                              session.staged().size() +
                                  (commit_every == 0 ? file_left : std::min(file_left, commit_every - since_commit)));
    if (commit_every != 0 && since_commit >= commit_every) {
      // Written beside the staging of the rows that follow, and settled by the next commit or
      // the load's end.
      if (auto committed = session.commit_batch_in_background(); !committed)
        return storage_error(std::move(committed.error()));
      ++outcome.commits;
      since_commit = 0;
      savepoint = session.staged_savepoint();
      const std::uint64_t read = outcome.rows;
      const std::uint64_t left = file_rows > read ? file_rows - read : 0;
      session.begin_bulk_staging(writes_until_commit(left, commit_every), left <= commit_every);
    }
    return {};
  };
  // The reading loop, run where a refused allocation in it can be caught.
  const auto read_and_stage = [&]() -> ParquetLoadResult {
    for (;;) {
      auto next = source.next();
      if (!next) {
        if (next.error() == load_out_of_memory()) return out_of_memory();
        if (auto staged = stage(); !staged) return settled(std::unexpected(std::move(staged.error())));
        return settled(input_error(std::move(next.error())));
      }
      std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
      if (!batch) {
        if (auto staged = stage(); !staged) return settled(std::unexpected(std::move(staged.error())));
        // Claimed only once every commit is in: a load that claimed its end no longer fails.
        KORVEL_TRY(settled(outcome));
        if (stop.claim && !stop.claim()) return stopped();
        return outcome;
      }
      // An empty batch stages nothing, so it is not checked either.
      const std::int64_t batch_rows = batch->num_rows();
      for (std::int64_t offset = 0; offset < batch_rows;) {
        std::int64_t take = batch_rows - offset;
        if (commit_every != 0) take = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   static_cast<std::uint64_t>(take), commit_every - since_commit));
        // Asked before each part joins the round; a stop drops the round with the rest.
        if (stop.cancelled && stop.cancelled()) return stopped();
        round.add(take == batch_rows ? batch : batch->Slice(offset, take));
        offset += take;
        since_commit += static_cast<std::uint64_t>(take);
        if ((commit_every != 0 && since_commit >= commit_every) || round.rows() >= kRoundRows) {
          if (auto staged = stage(); !staged) return settled(std::unexpected(std::move(staged.error())));
        }
      }
    }
  };
  try {
    return read_and_stage();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error&) {  // a thread it could not start
  }
  return out_of_memory();
}

// Loads of fewer rows leave too little behind to be worth a walk over the heap.
constexpr std::uint64_t kReturnMemoryRows = std::uint64_t{1} << 16;

// What a load kept between its commits (record blocks, sort buffers, the reader's and the rows'
// buffers) is freed by now; a large load hands the memory back rather than keep it resident.
ParquetLoadResult finish_load(std::vector<PreparedRow>& prepared, ParquetLoadResult result) {
  prepared = {};
  // A stopped or failed load returns at once: the interrupt waits on it. The reader's memory comes
  // from Arrow's own allocator, which keeps what the reading thread freed unless asked.
  if (result && result->rows >= kReturnMemoryRows) {
    arrow::default_memory_pool()->ReleaseUnused();
    base::release_free_memory();
  }
  return result;
}

// The columns every part of a round is checked for before any of its rows is prepared, in part
// order. A part that fails them ends the round there: the parts before it are staged, then its
// failure is the load's. `check(part)` binds what preparing the part's rows needs.
template <class Check>
std::optional<ParquetLoadError> check_parts(Round& round, Check&& check) {
  for (std::size_t p = 0; p < round.parts.size(); ++p) {
    if (auto failed = check(*round.parts[p])) {
      round.keep(p);
      return failed;
    }
  }
  return std::nullopt;
}

// What preparing one part's rows reads: its identifier columns and its properties.
struct PartColumns {
  std::vector<IdColumn> ids;
  PropertyRowReader properties;
};

// Checks the identifier columns `names` of `batch` and binds its property columns.
std::expected<PartColumns, ParquetLoadError> part_columns(const arrow::RecordBatch& batch,
                                                          std::initializer_list<std::string_view> names) {
  PartColumns out{{}, PropertyRowReader(batch, {})};
  std::vector<int> indexes;
  for (const std::string_view name : names) {
    auto column = parquet_loader_check_node_id(batch, name);
    if (!column) return input_error(std::move(column.error()));
    out.ids.push_back(*column);
    indexes.push_back(column->index);
  }
  auto property_columns = parquet_loader_check_collisions(batch.schema()->fields(), indexes);
  if (!property_columns) return input_error(std::move(property_columns.error()));
  out.properties = PropertyRowReader(batch, *property_columns);
  return out;
}

// part_columns of each part of `round`, through check_parts.
std::optional<ParquetLoadError> bind_parts(Round& round, std::vector<PartColumns>& bound,
                                           std::initializer_list<std::string_view> names) {
  bound.clear();
  return check_parts(round, [&](const arrow::RecordBatch& batch) -> std::optional<ParquetLoadError> {
    auto columns = part_columns(batch, names);
    if (!columns) return std::move(columns.error());
    bound.push_back(std::move(*columns));
    return std::nullopt;
  });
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
  std::vector<PartColumns> bound;
  std::vector<WalEntry> entries;
  auto result = run_load(session, path, commit_every, stop,
                  [&](Round& round, std::uint64_t& rows) -> StageResult {
                    std::optional<ParquetLoadError> refused = bind_parts(round, bound, {"node_id"});
                    const std::uint32_t label_id = session.label_id_for(label);
                    // Without an index to keep current, the rows' properties are not needed past
                    // their records, and the rows are staged together.
                    const bool indexed = session.unique_index().index_count() != 0;
                    entries.resize(round.rows());
                    std::atomic<bool> oversized{false};
                    const std::size_t good = prepare_rows(prepared, round, [&](std::size_t p, std::int64_t r, PreparedRow& row, std::string& text) {
                      if (bound[p].ids[0].values->IsNull(r)) {
                        row.error = invariant(fmt::format("row {}: 'node_id' is null; null ids are not allowed", r));
                        return;
                      }
                      auto props = bound[p].properties.row(r);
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
                      if (indexed) row.properties = std::move(record.properties_);
                    }, [&](std::size_t begin, std::size_t end) {
                      if (indexed) return;
                      round.for_each_row(begin, end, [&](std::size_t i, std::size_t p, std::int64_t r) {
                        entries[i] = WalEntry{MemKey::node(id_at(bound[p].ids[0], r)),
                                              WalOp::upsert(std::move(prepared[i].payload)), 0};
                        if (wal_entry_encoded_size(entries[i]) > wal_format::kMaxPayloadSize) oversized = true;
                        return true;
                      });
                    });
                    if (!indexed && !oversized) {
                      if (good > 0) {
                        take_lsns(session, std::span(entries).first(good));
                        if (auto staged = session.stage_encoded_node_entries(label, std::span(entries).first(good)); !staged)
                          return storage_error(std::move(staged.error()));
                        rows += good;
                      }
                    } else {
                      std::optional<StorageError> failure;
                      round.for_each_row(0, good, [&](std::size_t i, std::size_t p, std::int64_t r) {
                        PreparedRow& row = prepared[i];
                        WalOp op = indexed ? WalOp::upsert(std::move(row.payload)) : std::move(entries[i].op);
                        if (auto staged = session.stage_encoded_node_upsert(
                                id_at(bound[p].ids[0], r), label, std::move(*std::get_if<WalOp::Upsert>(&op.value)).payload,
                                row.properties);
                            !staged) {
                          failure = std::move(staged.error());
                          return false;
                        }
                        row.properties = {};
                        ++rows;
                        return true;
                      });
                      if (failure) return storage_error(std::move(*failure));
                    }
                    if (good < prepared.size()) {
                      PreparedRow& row = prepared[good];
                      if (row.after_lsn) {
                        session.take_lsn();
                        session.labels().intern(label);
                      }
                      return input_error(std::move(*row.error));
                    }
                    if (refused) return std::unexpected(std::move(*refused));
                    return {};
                  });
  entries = {};
  return finish_load(prepared, std::move(result));
}

ParquetLoadResult load_parquet_edges(WriterSession& session, std::string_view edge_type,
                                                     const std::string& path, std::uint64_t commit_every,
                                                     const LoadStop& stop) {
  std::vector<PreparedRow> prepared;
  std::vector<PartColumns> bound;
  std::vector<WalEntry> entries;
  const std::string type(edge_type);
  auto result = run_load(session, path, commit_every, stop,
                  [&](Round& round, std::uint64_t& rows) -> StageResult {
                    std::optional<ParquetLoadError> refused = bind_parts(round, bound, {"src", "dst"});
                    entries.resize(round.rows());
                    // An entry no WAL record can frame fails its part's staging as a whole, which
                    // only staging the parts one by one reproduces.
                    std::atomic<bool> oversized{false};
                    const std::size_t good = prepare_rows(prepared, round, [&](std::size_t p, std::int64_t r, PreparedRow& row, std::string& text) {
                      if (bound[p].ids[0].values->IsNull(r) || bound[p].ids[1].values->IsNull(r)) {
                        row.error = invariant(fmt::format("row {}: edge 'src'/'dst' endpoints must be non-null", r));
                        return;
                      }
                      auto props = bound[p].properties.row(r);
                      if (!props) {
                        row.error = std::move(props.error());
                        return;
                      }
                      if (auto written = core::EdgeWriteRecord{std::move(*props), kLoadSchemaVersion}.append_json(text);
                          !written) {
                        row.error = std::move(written.error());
                        row.after_lsn = true;
                      }
                    }, [&](std::size_t begin, std::size_t end) {
                      // The rows' entries, their LSNs still to come, built beside their records.
                      round.for_each_row(begin, end, [&](std::size_t i, std::size_t p, std::int64_t r) {
                        entries[i] = WalEntry{MemKey::edge(type, id_at(bound[p].ids[0], r), id_at(bound[p].ids[1], r)),
                                              WalOp::upsert(std::move(prepared[i].payload)), 0};
                        if (wal_entry_encoded_size(entries[i]) > wal_format::kMaxPayloadSize) oversized = true;
                        return true;
                      });
                    });
                    // The rows before the first failed one are staged, each with the LSN it takes
                    // in turn, their records encoded side by side: every part at once, or one part
                    // at a time where a part must fail as a whole.
                    const auto stage_good = [&](std::size_t begin, std::size_t end) -> StageResult {
                      if (begin == end) return {};
                      if (auto checked = check_edge_type_file_name(edge_type); !checked) {
                        session.take_lsn();
                        return storage_error(std::move(checked.error()));
                      }
                      take_lsns(session, std::span(entries).subspan(begin, end - begin));
                      if (auto staged = session.stage_edge_entries(edge_type, std::span(entries).subspan(begin, end - begin));
                          !staged)
                        return storage_error(std::move(staged.error()));
                      rows += end - begin;
                      return {};
                    };
                    if (!oversized) {
                      KORVEL_TRY(stage_good(0, good));
                    } else {
                      for (std::size_t p = 0; p < round.parts.size() && round.starts[p] < good; ++p)
                        KORVEL_TRY(stage_good(round.starts[p], std::min(good, round.starts[p + 1])));
                    }
                    if (good < prepared.size()) {
                      if (prepared[good].after_lsn) session.take_lsn();
                      return input_error(std::move(*prepared[good].error));
                    }
                    if (refused) return std::unexpected(std::move(*refused));
                    return {};
                  });
  entries = {};
  return finish_load(prepared, std::move(result));
}

}  // namespace korvel::storage
