/*
 * Reads a Parquet table held in an object store through byte-range gets. The metadata read fetches
 * the tail of the object, verifies and decodes the footer, and keeps the page index bytes if the
 * metadata locates any. A row group read then wraps the object in a StoreFile, works out which
 * column chunks it needs, fetches them in one multi-range get and lets the Parquet reader decode
 * from memory. StoreFile keeps the fetched ranges and the last store failure, so that a failure
 * which passed through Arrow as a plain status can still be returned with its store error.
 */
#include "korvel/table/ranged_reader.h"

#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/util/future.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/parquet_internal.h"

namespace korvel::table {
namespace {

using Kind = ParquetReadError::Kind;

ParquetReadError eof(std::string message) { return {Kind::EndOfFile, std::move(message), std::nullopt}; }
ParquetReadError general(std::string message) { return {Kind::General, std::move(message), std::nullopt}; }
ParquetReadError external(store::StoreError error) {
  // The text is taken first, because the next line moves the error away.
  std::string message = error.display();
  return {Kind::External, std::move(message), std::move(error)};
}

// An arrow::Status built here carries only the message; the StoreError itself would be lost if
// StoreFile::remember did not keep it beside the status.
arrow::Status to_status(const ParquetReadError& error) {
  switch (error.kind_) {
    case Kind::EndOfFile: return arrow::Status::IOError(error.message_);
    case Kind::General: return arrow::Status::Invalid(error.message_);
    case Kind::External: return arrow::Status::IOError(error.message_);
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return arrow::Status::UnknownError(error.message_);
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  // Built byte by byte, so neither alignment nor the host's byte order matters: 10 01 00 00 in hex
  // gives 0x110, or 272. Widening each byte first keeps the shift by 24 out of signed int.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

ParquetReadResult<std::shared_ptr<parquet::FileMetaData>> decode_metadata(const base::Bytes& bytes) {
  // The Parquet library reports malformed input by throwing, so calls into it go through
  // catching_parquet and are judged by the status that comes back.
  auto decoded = parquet_glue::catching_parquet(
      [&]() -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
        return parquet::FileMetaData::Make(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      });
  if (!decoded.ok()) return std::unexpected(general(decoded.status().message()));
  return std::move(decoded).ValueUnsafe();
}

// The byte range covering every page index the metadata locates, if any.
std::optional<store::ByteRange> page_index_range(const parquet::FileMetaData& md) {
  std::optional<store::ByteRange> range;
  // Grows one span over the index locations, so a single get can bring them: [900, 940) and [960,
  // 1000) give [900, 1000), gap included. Negative offsets or lengths are skipped, as the casts
  // would turn them into huge positions.
  auto widen = [&](const std::optional<parquet::IndexLocation>& loc) {
    if (!loc || loc->offset < 0 || loc->length < 0) return;
    const auto start = static_cast<std::uint64_t>(loc->offset);
    const std::uint64_t end = start + static_cast<std::uint64_t>(loc->length);
    if (!range) range = store::ByteRange{start, end};
    range->start = std::min(range->start, start);
    range->end = std::max(range->end, end);
  };
  for (int rg = 0; rg < md.num_row_groups(); ++rg) {
    auto row_group = md.RowGroup(rg);
    for (int c = 0; c < row_group->num_columns(); ++c) {
      auto chunk = row_group->ColumnChunk(c);
      widen(chunk->GetColumnIndexLocation());
      widen(chunk->GetOffsetIndexLocation());
    }
  }
  return range;
}

// The table object as an Arrow file. Byte ranges fetched ahead (the page indexes, the column
// chunks of a read step) are served from memory; anything else is one ranged get.
class StoreFile final : public arrow::io::RandomAccessFile {
 public:
  explicit StoreFile(NodeSstObjectReader reader) : reader_(std::move(reader)) {}

  // Pieces are added and not dropped, so what was fetched stays in memory as long as the file
  // object does.
  void keep(std::uint64_t offset, base::Bytes bytes) {
    std::lock_guard lock(mutex_);
    kept_.emplace_back(offset, std::move(bytes));
  }

  // Fetches every range not yet in memory with one multi-range get.
  arrow::Status prefetch(const std::vector<store::ByteRange>& ranges) {
    // A range counts as present only when one kept piece covers it whole. With [0, 100) and [100,
    // 200) kept, [50, 150) is still fetched.
    std::vector<store::ByteRange> missing;
    for (const auto& r : ranges)
      if (!find(r.start, r.end - r.start)) missing.push_back(r);
    if (missing.empty()) return arrow::Status::OK();
    // The mutex is not held during the get: find and keep lock it themselves and it is not
    // recursive. Two callers may therefore fetch the same range twice, which costs a get but
    // leaves both copies usable.
    auto fetched = reader_.get_byte_ranges(missing);
    if (!fetched) return remember(std::move(fetched).error());
    // Buffers are matched to ranges by position. A buffer shorter than its range is kept as it
    // came; find goes by the real length, so a read reaching past it goes back to the store.
    for (std::size_t i = 0; i < missing.size() && i < fetched->size(); ++i)
      keep(missing[i].start, std::move((*fetched)[i]));
    return arrow::Status::OK();
  }

  // The store failure behind the last failed read, so callers can report it as such.
  std::optional<ParquetReadError> last_error() const {
    // Returns a copy and leaves the error in place; a later read that succeeds does not clear it.
    std::lock_guard lock(mutex_);
    return last_error_;
  }

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override { return position_; }
  arrow::Status Seek(std::int64_t position) override {
    // A position past the end is accepted here and refused by the next ReadAt.
    if (position < 0) return arrow::Status::Invalid("negative seek");
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<std::int64_t> GetSize() override { return static_cast<std::int64_t>(reader_.file_size()); }
  bool supports_zero_copy() const override { return true; }

  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
    // Sequential reads move position_ by what was really read. The ReadAt overloads leave it
    // alone, so they can be mixed with Read without disturbing it.
    ARROW_ASSIGN_OR_RAISE(auto n, ReadAt(position_, nbytes, out));
    position_ += n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position_, nbytes));
    position_ += buffer->size();
    return buffer;
  }

  // The other read overloads end up here. The request is cut to the object's size, looked up among
  // the kept pieces and, if no piece covers it, fetched with one get.
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes,
                                                       bool allow_short_read) override {
    const auto size = static_cast<std::int64_t>(reader_.file_size());
    if (position < 0 || nbytes < 0 || position > size)
      return arrow::Status::Invalid(fmt::format("read of {} bytes at {} outside an object of {} bytes",
                                                nbytes, position, size));
    // Subtracting from the size avoids an overflow that position + nbytes could have. In an object
    // of 1000 bytes, 100 bytes at 950 become 50 when short reads are allowed and an error when
    // they are not.
    const std::int64_t available = std::min(nbytes, size - position);
    if (available < nbytes && !allow_short_read)
      return arrow::Status::IOError(fmt::format("short read: wanted {} bytes at {}, object has {}",
                                                nbytes, position, size));
    const auto start = static_cast<std::uint64_t>(position);
    const auto length = static_cast<std::uint64_t>(available);
    if (auto hit = find(start, length)) return parquet_glue::to_buffer(std::move(*hit));
    auto fetched = reader_.get_bytes({start, start + length});
    if (!fetched) return remember(std::move(fetched).error());
    // Too few bytes from the store is an error only for a caller that insisted on the full length;
    // others see the count in the buffer's size.
    if (fetched->size() != length && !allow_short_read)
      return arrow::Status::IOError(fmt::format("store returned {} of {} bytes", fetched->size(), length));
    return parquet_glue::to_buffer(std::move(*fetched));
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes) override {
    return ReadAt(position, nbytes, true);
  }
  arrow::Result<std::int64_t> ReadAt(std::int64_t position, std::int64_t nbytes, bool allow_short_read,
                                     void* out) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position, nbytes, allow_short_read));
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (buffer->size() > 0) std::memcpy(out, buffer->data(), static_cast<std::size_t>(buffer->size()));
    return buffer->size();
  }
  arrow::Result<std::int64_t> ReadAt(std::int64_t position, std::int64_t nbytes, void* out) override {
    return ReadAt(position, nbytes, true, out);
  }

  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&, std::int64_t position,
                                                          std::int64_t nbytes, bool allow_short_read) override {
    // The read runs on the calling thread and blocks it; the future is already finished when
    // returned, and the IOContext is not used.
    return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(ReadAt(position, nbytes, allow_short_read));
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& ctx, std::int64_t position,
                                                          std::int64_t nbytes) override {
    return ReadAsync(ctx, position, nbytes, true);
  }

  // Pre-buffering readers ask for all ranges of a step at once: that is one multi-range get.
  std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> ReadManyAsync(
      const arrow::io::IOContext& ctx, const std::vector<arrow::io::ReadRange>& ranges) override {
    // Ranges with a negative offset or length are left out of the prefetch but still get a future
    // below, where ReadAt refuses them. The result so keeps one future per asked range, in the
    // same order.
    std::vector<store::ByteRange> wanted;
    for (const auto& r : ranges)
      if (r.offset >= 0 && r.length >= 0)
        wanted.push_back({static_cast<std::uint64_t>(r.offset), static_cast<std::uint64_t>(r.offset + r.length)});
    const arrow::Status prefetched = prefetch(wanted);
    std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) {
      // When the shared get failed, every future carries that failure, and no range is tried again
      // on its own.
      if (!prefetched.ok()) out.push_back(arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(prefetched));
      else out.push_back(ReadAsync(ctx, r.offset, r.length, true));
    }
    return out;
  }

  // The hint is accepted without fetching; bytes arrive through prefetch or an actual read.
  arrow::Status WillNeed(const std::vector<arrow::io::ReadRange>&) override { return arrow::Status::OK(); }

 private:
  // Searches the pieces in the order they were kept and returns a slice of the first that covers
  // the request. For a piece of 50 bytes at offset 100, start 120 with length 30 gives slice(20,
  // 30), while length 31 misses. The test subtracts rather than adds, so large values cannot wrap
  // around.
  std::optional<base::Bytes> find(std::uint64_t start, std::uint64_t length) const {
    std::lock_guard lock(mutex_);
    for (const auto& [offset, bytes] : kept_)
      if (offset <= start && start - offset <= bytes.size() && length <= bytes.size() - (start - offset))
        return bytes.slice(static_cast<std::size_t>(start - offset), static_cast<std::size_t>(length));
    return std::nullopt;
  }

  arrow::Status remember(ParquetReadError error) {
    // Made before the error is moved into last_error_, since the status needs its message.
    arrow::Status status = to_status(error);
    std::lock_guard lock(mutex_);
    last_error_ = std::move(error);
    return status;
  }

  NodeSstObjectReader reader_;
  // Guards kept_ and last_error_, but not position_ or closed_: Seek and the sequential Read need
  // a single user at a time.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, base::Bytes>> kept_;
  std::optional<ParquetReadError> last_error_;
  std::int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string ParquetReadError::display() const {
  switch (kind_) {
    case Kind::EndOfFile: return fmt::format("parquet end of file: {}", message_);
    case Kind::General: return fmt::format("parquet error: {}", message_);
    case Kind::External: return fmt::format("parquet external error: {}", message_);
  }
  return message_;
}

// The size is taken as given and later used to find the footer and to bound reads, so it must be
// the object's real size. The metadata may be null; get_metadata then reads it from the store.
NodeSstObjectReader::NodeSstObjectReader(std::shared_ptr<store::ObjectStore> store, store::ObjectPath path,
                                         std::uint64_t file_size,
                                         std::shared_ptr<const NodeSstMetadata> metadata)
    : store_(std::move(store)), path_(std::move(path)), file_size_(file_size), metadata_(std::move(metadata)) {}

ParquetReadResult<base::Bytes> NodeSstObjectReader::get_bytes(store::ByteRange range) const {
  // The length that comes back is not compared with the range here, so a caller that needs every
  // byte has to check it.
  auto got = store_->get(path_, store::GetOptions{range});
  if (!got) return std::unexpected(external(std::move(got).error()));
  return std::move(got->bytes);
}

ParquetReadResult<std::vector<base::Bytes>> NodeSstObjectReader::get_byte_ranges(
    const std::vector<store::ByteRange>& ranges) const {
  auto got = store_->get_ranges(path_, ranges);
  if (!got) return std::unexpected(external(std::move(got).error()));
  // prefetch pairs buffers with ranges by position, which a differing count would upset. Only the
  // count is checked, not the lengths.
  if (got->size() != ranges.size())
    return std::unexpected(general(fmt::format("store returned {} buffers for {} ranges", got->size(), ranges.size())));
  return std::move(*got);
}

ParquetReadResult<std::shared_ptr<const NodeSstMetadata>> NodeSstObjectReader::get_metadata() const {
  if (metadata_) return metadata_;
  // The result is not stored in the reader, so without metadata from the constructor each call
  // reads the footer again.
  return read_node_sst_metadata(*this, file_size_);
}

std::shared_ptr<arrow::io::RandomAccessFile> NodeSstObjectReader::random_access_file() const {
  // The file holds its own copy of this reader and so does not depend on the reader's lifetime.
  auto file = std::make_shared<StoreFile>(*this);
  if (metadata_ && !metadata_->page_index_bytes_.empty())
    file->keep(metadata_->page_index_offset_, metadata_->page_index_bytes_);
  return file;
}

// Decodes the given row groups, limited to `columns` if present, into record batches held in
// memory. The chunks must be fetched before the batch reader is made, so that its reads find them
// in the StoreFile instead of each going to the store.
ParquetReadResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> NodeSstObjectReader::read_row_groups(
    const std::vector<int>& row_groups, const std::optional<std::vector<int>>& columns) const {
  KORVEL_ASSIGN_OR_RETURN(auto metadata, get_metadata());
  const parquet::FileMetaData& md = *metadata->file_;
  // Checked up front because md.RowGroup is called below outside catching_parquet, and it throws
  // for an index out of range.
  for (int rg : row_groups)
    if (rg < 0 || rg >= md.num_row_groups())
      return std::unexpected(general(fmt::format("row group {} out of range ({} row groups)", rg, md.num_row_groups())));

  auto file = std::make_shared<StoreFile>(NodeSstObjectReader(store_, path_, file_size_, metadata));
  if (!metadata->page_index_bytes_.empty()) file->keep(metadata->page_index_offset_, metadata->page_index_bytes_);
  // Prefers the store's own error to the status text, which is all that Arrow hands back. The file
  // is new in this call, so an error found there belongs to this read.
  auto fail = [&](const arrow::Status& status) {
    if (auto stored = file->last_error()) return std::unexpected(std::move(*stored));
    return std::unexpected(general(status.message()));
  };

  // The chunks are fetched above in one multi-range get; the reader's own pre-buffering would
  // coalesce them into different ranges and fetch again.
  parquet::ArrowReaderProperties arrow_properties;
  arrow_properties.set_pre_buffer(false);
  parquet::arrow::FileReaderBuilder builder;
  builder.properties(arrow_properties)->memory_pool(scan_memory_pool());
  // Passing the decoded metadata spares the Parquet reader from fetching and parsing the footer
  // again.
  arrow::Status opened = parquet_glue::catching_parquet(
      [&] { return builder.Open(file, node_sst_reader_properties(), metadata->file_); });
  if (!opened.ok()) return fail(opened);
  auto built = parquet_glue::catching_parquet([&] { return builder.Build(); });
  if (!built.ok()) return fail(built.status());
  std::unique_ptr<parquet::arrow::FileReader> reader = std::move(built).ValueUnsafe();

  // Parquet numbers leaf columns, not top-level fields: a struct of two members takes two leaves
  // and shifts the numbers after it. The manifest gives the mapping; without a column list, all
  // leaves are read.
  std::vector<int> leaves;
  if (columns) {
    leaves = parquet_glue::leaves_of_fields(reader->manifest(), *columns);
  } else {
    for (int c = 0; c < md.num_columns(); ++c) leaves.push_back(c);
  }

  // Every column chunk the step needs, in one multi-range get; checked against the object size.
  std::vector<store::ByteRange> ranges;
  for (int rg : row_groups) {
    auto row_group = md.RowGroup(rg);
    for (int leaf : leaves) {
      auto chunk = row_group->ColumnChunk(leaf);
      // A chunk begins with its dictionary page when it has one. Offset 0 cannot be a page, since
      // the file opens with its magic bytes. With a dictionary at 4, data at 104 and a total size
      // of 600, the range is [4, 604).
      const std::int64_t start = chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0
                                     ? chunk->dictionary_page_offset()
                                     : chunk->data_page_offset();
      const std::int64_t length = chunk->total_compressed_size();
      // The length is compared with the space left after start, so the sum cannot overflow before
      // it is checked. In an object of 1000 bytes, start 900 passes with length 100 and is refused
      // with 101.
      if (start < 0 || length < 0 || static_cast<std::uint64_t>(start) > file_size_ ||
          static_cast<std::uint64_t>(length) > file_size_ - static_cast<std::uint64_t>(start))
        return std::unexpected(general(fmt::format("column chunk [{}, +{}) lies outside an object of {} bytes",
                                                   start, length, file_size_)));
      ranges.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(start + length)});
    }
  }
  if (arrow::Status fetched = file->prefetch(ranges); !fetched.ok()) return fail(fetched);

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (row_groups.empty()) return batches;
  auto batch_reader = parquet_glue::catching_parquet(
      [&]() -> arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> {
        return reader->GetRecordBatchReader(row_groups, leaves);
      });
  if (!batch_reader.ok()) return fail(batch_reader.status());
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status next = parquet_glue::catching_parquet([&] { return (*batch_reader)->ReadNext(&batch); });
    if (!next.ok()) return fail(next);
    // A null batch with an OK status marks the end. A failure before that returns the error alone,
    // without the batches gathered so far.
    if (!batch) break;
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Reads the footer from the end of the object, with a second get if the metadata is longer than
// the first one brought, and a further one if the page indexes were not included.
ParquetReadResult<std::shared_ptr<const NodeSstMetadata>> read_node_sst_metadata(
    const NodeSstObjectReader& reader, std::uint64_t file_size) {
  // A Parquet file ends with the metadata length in 4 little-endian bytes and a 4-byte magic. The
  // size check also keeps the subtractions below from wrapping.
  constexpr std::uint64_t kFooterBytes = 8;
  if (file_size < kFooterBytes) return std::unexpected(eof(fmt::format("file size of {} is less than footer", file_size)));

  // An object 300 bytes longer than kMetadataPrefetchBytes is read from 300 on; a shorter one is
  // read whole.
  const std::uint64_t start = file_size > kMetadataPrefetchBytes ? file_size - kMetadataPrefetchBytes : 0;
  KORVEL_ASSIGN_OR_RETURN(base::Bytes suffix, reader.get_bytes({start, file_size}));
  const std::uint64_t asked = file_size - start;
  if (suffix.size() < asked)
    return std::unexpected(eof(fmt::format("metadata requires {} bytes, but could only read {}", asked, suffix.size())));
  // Surplus bytes are cut off so that the suffix ends where the object ends; the footer is located
  // from that end.
  suffix = suffix.slice(0, static_cast<std::size_t>(asked));

  const std::uint8_t* footer = suffix.data() + suffix.size() - kFooterBytes;
  const bool plain = std::memcmp(footer + 4, "PAR1", 4) == 0;
  const bool encrypted = std::memcmp(footer + 4, "PARE", 4) == 0;
  if (!plain && !encrypted) return std::unexpected(general("Invalid Parquet file. Corrupt footer"));
  const std::uint64_t metadata_len = read_u32_le(footer);
  // The length comes from the file and is checked before it is subtracted from a position. For
  // 1000 bytes, 992 passes and 993 is refused. Being 64-bit, the sum cannot overflow.
  if (file_size < metadata_len + kFooterBytes)
    return std::unexpected(
        eof(fmt::format("file size of {} is less than footer + metadata {}", file_size, metadata_len + kFooterBytes)));
  if (encrypted)
    return std::unexpected(general("Parquet file has an encrypted footer but the encryption feature is disabled"));

  base::Bytes metadata_bytes;
  bool suffix_kept = true;
  // The first get was too short. For an object of 10000 bytes and a metadata length of 2000, end
  // is 9992 and the second get asks for [7992, 9992).
  if (metadata_len > suffix.size() - kFooterBytes) {
    const std::uint64_t end = file_size - kFooterBytes;
    KORVEL_ASSIGN_OR_RETURN(metadata_bytes, reader.get_bytes({end - metadata_len, end}));
    if (metadata_bytes.size() < metadata_len)
      return std::unexpected(
          eof(fmt::format("metadata requires {} bytes, but could only read {}", metadata_len, metadata_bytes.size())));
    suffix_kept = false;
  } else {
    // The metadata sits just before the 8 footer bytes: in a suffix of 1000 bytes, a length of 300
    // gives slice(692, 300).
    metadata_bytes = suffix.slice(static_cast<std::size_t>(suffix.size() - kFooterBytes - metadata_len),
                                  static_cast<std::size_t>(metadata_len));
  }
  // Verified as raw bytes before decoding, so a footer that fails the check does not reach the
  // Parquet decoder.
  if (auto verified = verify_node_table_footer(std::span<const std::uint8_t>(metadata_bytes.data(), metadata_bytes.size()),
                                               "<in-memory>");
      !verified)
    return std::unexpected(general(verified.error().display()));
  KORVEL_ASSIGN_OR_RETURN(auto file_metadata, decode_metadata(metadata_bytes));

  auto result = std::make_shared<NodeSstMetadata>();
  result->file_ = std::move(file_metadata);
  auto located = parquet_glue::catching_parquet(
      [&]() -> arrow::Result<std::optional<store::ByteRange>> { return page_index_range(*result->file_); });
  if (!located.ok()) return std::unexpected(general(located.status().message()));
  // Without page indexes the bytes stay empty, which is what the StoreFile users test before
  // preloading.
  if (auto range = *located) {
    if (range->end > file_size || range->start > range->end)
      return std::unexpected(general("page index lies outside the object"));
    result->page_index_offset_ = range->start;
    // The range is known to end within the object, and so does the suffix, so only its start needs
    // testing. With start at 9000, an index at [9100, 9300) becomes slice(100, 200).
    if (suffix_kept && range->start >= start) {
      result->page_index_bytes_ = suffix.slice(static_cast<std::size_t>(range->start - start),
                                              static_cast<std::size_t>(range->end - range->start));
    } else {
      KORVEL_ASSIGN_OR_RETURN(result->page_index_bytes_, reader.get_bytes(*range));
    }
  }
  return std::shared_ptr<const NodeSstMetadata>(std::move(result));
}

const core::StorageResult<std::vector<RowGroupIdRange>>& NodeSstMetadata::row_group_id_ranges() const {
  // Worked out at the first call, once even with several threads, and a failure is kept just like
  // a result. The returned reference lives as long as this metadata. The table:: prefix is needed
  // because the member hides the free function of the same name.
  std::call_once(ranges_once_, [this] { ranges_ = table::row_group_id_ranges(*file_); });
  return *ranges_;
}

core::StorageResult<std::vector<int>> select_row_groups_for_ids(const NodeSstMetadata& metadata,
                                                                std::span<const NodeIdBytes> ids) {
  const auto& ranges = metadata.row_group_id_ranges();
  // The error is copied, since the kept result is shared with later callers.
  if (!ranges) return std::unexpected(ranges.error());
  return select_row_groups_in_ranges(*ranges, ids);
}

}  // namespace korvel::table
