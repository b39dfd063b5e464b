/*
 * Writes and reads a side-car that maps a table's node ids to lsn, tombstone flag, schema version
 * and labels. The builder numbers the distinct classes as live rows are added; encode then lays
 * out a fixed head, the classes, a block directory and the blocks, with a hash for the directory
 * and one per block. A reader gets the directory's length from directory_end, checks it with open,
 * and picks a block with block_of. row_without_block may answer without the block's bytes;
 * otherwise block checks them and find searches them. A Block points back at its index, which must
 * outlive it and stay in place.
 */
#include "korvel/table/node_key_sidecar.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"

namespace korvel::table {
namespace {

constexpr std::string_view kTableSuffix = ".parquet";
constexpr std::string_view kKeysSuffix = ".keys";
// Each block opens with its lsn base (8 bytes) and lsn width (1 byte).
constexpr std::size_t kBlockHeadBytes = 8 + 1;
// One entry holds the block's first id, offset and hash, so the hash sits 24 bytes in.
constexpr std::size_t kDirectoryEntryBytes = 16 + 8 + 8;
// A side-car never holds blocks larger than this many rows; a bigger claim is damage.
constexpr std::uint32_t kMaxBlockRows = 1u << 20;

std::unexpected<core::StorageError> damaged(std::string_view path, std::string detail) {
  return std::unexpected(core::StorageError::corrupted(std::string(path), "node key side-car " + std::move(detail)));
}

// Bytes needed per number, rounded up to 1, 2, 4 or 8: 255 takes 1 and 256 takes 2. A column
// holding only zeros has width 0 and takes no room.
std::uint8_t width_for(std::uint64_t max_value) {
  if (max_value == 0) return 0;
  if (max_value <= 0xff) return 1;
  if (max_value <= 0xffff) return 2;
  if (max_value <= 0xffffffffULL) return 4;
  return 8;
}

bool is_width(std::uint8_t w) { return w == 0 || w == 1 || w == 2 || w == 4 || w == 8; }

// Width 0 touches no byte and gives 0, so `at` may then be the end of the buffer.
std::uint64_t get_width(const std::uint8_t* at, std::uint8_t width) {
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

// The order of two stored ids (bytes from the first), without a call per comparison: a block's
// check compares every neighbouring pair.
int compare_ids(const std::uint8_t* a, const std::uint8_t* b) {
  // Integers compare like bytes only when the first byte is the highest, hence the swap. Loaded
  // raw on a little-endian host, 01 00 ... would be 1 and sort below 00 ff ..., which would be
  // 65280.
  for (int half = 0; half < 2; ++half) {
    std::uint64_t x, y;
    std::memcpy(&x, a + 8 * half, 8);
    std::memcpy(&y, b + 8 * half, 8);
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void set_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

NodeIdBytes id_at(const std::uint8_t* at) {
  NodeIdBytes id;
  std::memcpy(id.data(), at, 16);
  return id;
}

// Every block is full except the last, which takes the rest: 2500 rows in blocks of 1000 give
// 1000, 1000 and 500. `blocks` must be the rounded-up count, or the subtraction goes wrong.
std::uint64_t rows_in_block(std::size_t b, std::size_t blocks, std::uint32_t block_rows, std::uint64_t row_count) {
  return b + 1 < blocks ? block_rows : row_count - static_cast<std::uint64_t>(b) * block_rows;
}

}  // namespace

// "a.parquet" becomes "a.keys"; a name with another ending has no side-car name.
std::optional<std::string> node_key_file_name(std::string_view table_file) {
  if (!table_file.ends_with(kTableSuffix)) return std::nullopt;
  return std::string(table_file.substr(0, table_file.size() - kTableSuffix.size())) + std::string(kKeysSuffix);
}

std::uint32_t NodeKeysBuilder::class_of(Class c) {
  // Rows in a row mostly share their class: the last row's is tried first.
  if (!live_classes_.empty() && classes_[live_classes_.back()] == c) return live_classes_.back();
  // A class's number is its position in classes_, so the map and the vector must grow together.
  // The map copies the key, which leaves `c` intact for the push.
  auto [it, fresh] = numbers_.try_emplace(c, static_cast<std::uint32_t>(classes_.size()));
  if (fresh) classes_.push_back(std::move(c));
  return it->second;
}

// Must be called once per live row in row order, because encode matches these entries to rows by
// position alone.
void NodeKeysBuilder::add_live(const core::NodeWriteRecord& record) {
  live_classes_.push_back(class_of(Class{false, record.schema_version_, record.labels_}));
}

// `rows` must be in strictly ascending id order, as the reader's block check refuses anything
// else.
base::Bytes NodeKeysBuilder::encode(std::span<const MemtableNodeRow> rows, const NodeIdBytes& table_id,
                                    std::uint64_t table_size) const {
  // The head needs a first and a last id, and open refuses a row count of 0.
  if (rows.empty()) return {};
  // The tombstone class is added here, so that the builder stays unchanged.
  std::vector<Class> classes = classes_;
  std::optional<std::uint32_t> tombstone_class;
  std::vector<std::uint32_t> row_classes;
  row_classes.reserve(rows.size());
  std::size_t live = 0;
  for (const MemtableNodeRow& row : rows) {
    if (row.upsert_) {
      // Only live rows advance `live`. With classes 0 and 1 recorded for two live rows and a
      // tombstone between them, row_classes becomes 0, 2, 1.
      row_classes.push_back(live_classes_[live++]);
      continue;
    }
    if (!tombstone_class) {
      classes.push_back(Class{true, 0, {}});
      tombstone_class = static_cast<std::uint32_t>(classes.size() - 1);
    }
    row_classes.push_back(*tombstone_class);
  }
  // The highest class number sets the width: a single class needs 0 bytes per row, 256 classes
  // need 1 and 257 need 2.
  const std::uint8_t class_width = width_for(classes.size() - 1);
  const std::size_t block_count = (rows.size() + kNodeKeysBlockRows - 1) / kNodeKeysBlockRows;

  // Each block's lsn base and width fix its length, so the directory, which comes first, is
  // written before the blocks into one buffer and its hashes filled in at the end.
  const auto rows_of = [&](std::size_t b) {
    return rows.subspan(b * kNodeKeysBlockRows, std::min<std::size_t>(kNodeKeysBlockRows, rows.size() - b * kNodeKeysBlockRows));
  };
  std::vector<std::uint64_t> lsn_base(block_count), lengths(block_count);
  std::vector<std::uint8_t> lsn_width(block_count);
  for (std::size_t b = 0; b < block_count; ++b) {
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& row : rows_of(b)) {
      lo = std::min(lo, row.lsn_);
      hi = std::max(hi, row.lsn_);
    }
    lsn_base[b] = lo;
    // Lsns are stored as distances from the block's smallest: 1000 to 1300 gives base 1000 and a
    // largest distance of 300, so 2 bytes each.
    lsn_width[b] = width_for(hi - lo);
    lengths[b] = kBlockHeadBytes + rows_of(b).size() * (16 + lsn_width[b] + class_width);
  }
  // Size of all that precedes the first block: head, block count, entries, directory hash and,
  // added below, the classes. It must agree byte for byte with what `out` writes, as the block
  // offsets start from it.
  std::size_t directory_end = kNodeKeysFixedBytes + 8 + block_count * kDirectoryEntryBytes + 8;
  for (const Class& c : classes) directory_end += 1 + 8 + 4 + 4 * c.labels.size();
  std::uint64_t total = directory_end;
  for (std::uint64_t length : lengths) total += length;

  base::LeWriter out;
  out.reserve(directory_end);
  out.bytes(kNodeKeysMagic);
  out.u32(kNodeKeysVersion);
  out.u32(kNodeKeysBlockRows);
  out.bytes(table_id);
  out.u64(table_size);
  out.u64(rows.size());
  out.bytes(std::span<const std::uint8_t>(rows.front().node_id_.bytes()));
  out.bytes(std::span<const std::uint8_t>(rows.back().node_id_.bytes()));
  out.u64(directory_end);
  out.u32(static_cast<std::uint32_t>(classes.size()));
  out.u8(class_width);
  for (const Class& c : classes) {
    out.u8(c.tombstone ? 1 : 0);
    out.u64(c.schema_version);
    out.u32(static_cast<std::uint32_t>(c.labels.size()));
    for (std::uint32_t label : c.labels) out.u32(label);
  }
  out.u64(block_count);
  // Remembered so that each block can find its own entry again and fill in the hash.
  const std::size_t entries_at = out.size();
  std::vector<std::uint64_t> offsets(block_count);
  std::uint64_t offset = directory_end;
  for (std::size_t b = 0; b < block_count; ++b) {
    offsets[b] = offset;
    out.bytes(std::span<const std::uint8_t>(rows_of(b).front().node_id_.bytes()));
    out.u64(offset);
    out.u64(0);  // the block's hash, below
    offset += lengths[b];
  }
  out.u64(0);  // the directory's hash, below
  // The blocks go straight into their places, side by side, each setting its directory entry's
  // hash; the buffer is left uninitialised, as every byte of it is written.
  const std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  const std::span<std::uint8_t> bytes(storage.get(), total);
  std::memcpy(bytes.data(), out.buffer().data(), out.size());
  // Each block writes only its own byte range and its own hash slot, so the tasks need no lock.
  base::parallel_for(block_count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      const auto part = rows_of(b);
      std::uint8_t* at = bytes.data() + offsets[b];
      base::store_le(at, lsn_base[b], 8);
      at[8] = lsn_width[b];
      at += kBlockHeadBytes;
      // Ids, lsns and classes are stored as three runs, not row by row, so a search steps through
      // ids alone.
      for (const auto& row : part) {
        std::memcpy(at, row.node_id_.bytes().data(), 16);
        at += 16;
      }
      for (const auto& row : part) {
        base::store_le(at, row.lsn_ - lsn_base[b], lsn_width[b]);
        at += lsn_width[b];
      }
      for (std::size_t i = 0; i < part.size(); ++i) {
        base::store_le(at, row_classes[b * kNodeKeysBlockRows + i], class_width);
        at += class_width;
      }
      set_u64(bytes, entries_at + b * kDirectoryEntryBytes + 24, base::xxh3_64(bytes.subspan(offsets[b], lengths[b])));
    }
  });
  // This hash covers the block hashes too, so it can be taken only after every block has set its
  // own.
  set_u64(bytes, directory_end - 8, base::xxh3_64(bytes.first(directory_end - 8)));
  return base::Bytes::borrow(storage, storage.get(), total);
}

// Needs just the fixed head, so a reader can learn from a short first read how many bytes open
// wants.
core::StorageResult<std::uint64_t> NodeKeyIndex::directory_end(std::span<const std::uint8_t> fixed,
                                                               std::string_view path, std::uint64_t object_size) {
  if (fixed.size() < kNodeKeysFixedBytes) return damaged(path, fmt::format("truncated ({} bytes)", fixed.size()));
  if (!std::equal(kNodeKeysMagic.begin(), kNodeKeysMagic.end(), fixed.begin())) return damaged(path, "magic mismatch");
  // The head ends with the directory end (8 bytes), class count (4) and class width (1), so the
  // field starts 13 bytes before the end.
  base::LeReader in(fixed.subspan(kNodeKeysFixedBytes - 13, 8));
  const std::uint64_t end = *in.u64();
  // No hash has been checked yet, so the value is bounded before use. The 16 bytes are the block
  // count and the directory hash, present in every side-car.
  if (end < kNodeKeysFixedBytes + 16 || end > object_size)
    return damaged(path, fmt::format("directory end {} outside the object of {} bytes", end, object_size));
  return end;
}

core::StorageResult<NodeKeyIndex> NodeKeyIndex::open(std::span<const std::uint8_t> directory, std::string_view path,
                                                     const NodeKeysTie& tie, std::uint64_t object_size) {
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t end, directory_end(directory, path, object_size));
  // `directory` must be exactly the bytes from 0 to the directory end, since the hash is read from
  // its last 8.
  if (directory.size() != end) return damaged(path, "truncated directory");
  const auto body = directory.first(directory.size() - 8);
  if (base::xxh3_64(body) != *base::LeReader(directory.last(8)).u64()) return damaged(path, "xxhash mismatch");

  // The hash holds from here on: a field out of place is a side-car written wrong, damage all the same.
  NodeKeyIndex index;
  index.path_ = std::string(path);
  index.object_size_ = object_size;
  // Skips the magic, which directory_end has compared.
  base::LeReader in(body.subspan(8));
  const auto truncated = [&] { return damaged(path, "truncated directory"); };
  const auto version = in.u32();
  const auto block_rows = in.u32();
  const auto table_id = in.bytes(16);
  const auto table_size = in.u64();
  const auto row_count = in.u64();
  const auto min_key = in.bytes(16);
  const auto max_key = in.bytes(16);
  (void)in.u64();  // directory_end, checked above
  const auto class_count = in.u32();
  const auto class_width = in.u8();
  // directory_end guaranteed a body longer than the fixed head, so the fields read above are all
  // there and are dereferenced without further checks.
  if (!class_width) return truncated();
  if (*version != kNodeKeysVersion) return damaged(path, fmt::format("version {} unknown", *version));
  // A block size of 0 would divide by zero in the block count below.
  if (*block_rows == 0 || *block_rows > kMaxBlockRows) return damaged(path, fmt::format("block of {} rows", *block_rows));
  // An intact side-car may still belong to another table, so its identity, size, row count and key
  // range must all match the caller's.
  if (!std::equal(table_id->begin(), table_id->end(), tie.table_id.begin()) || *table_size != tie.table_size ||
      *row_count != tie.row_count || *row_count == 0 ||
      !std::equal(min_key->begin(), min_key->end(), tie.min_key.begin()) ||
      !std::equal(max_key->begin(), max_key->end(), tie.max_key.begin()))
    return damaged(path, "does not describe its table");
  // Every class belongs to at least one row, so there cannot be more classes than rows. The width
  // may be larger than needed but not smaller: 300 classes with width 1 are refused.
  if (*class_count == 0 || *class_count > *row_count || !is_width(*class_width) || *class_width == 8 ||
      width_for(*class_count - 1) > *class_width)
    return damaged(path, fmt::format("{} classes of width {}", *class_count, *class_width));
  index.block_rows_ = *block_rows;
  index.row_count_ = *row_count;
  std::copy(max_key->begin(), max_key->end(), index.max_key_.begin());
  index.class_width_ = *class_width;
  for (std::uint32_t c = 0; c < *class_count; ++c) {
    const auto flags = in.u8();
    const auto schema_version = in.u64();
    const auto labels = in.u32();
    // Comparing the label count with the bytes left keeps a wrong count from growing the vector
    // without limit, and lets the loop below read without checks.
    if (!flags || !schema_version || !labels || *labels > in.remaining() / 4) return truncated();
    if (*flags > 1) return damaged(path, fmt::format("class flags {}", *flags));
    Class k{*flags == 1, *schema_version, {}};
    for (std::uint32_t l = 0; l < *labels; ++l) k.labels.push_back(*in.u32());
    index.classes_.push_back(std::move(k));
  }
  const auto blocks = in.u64();
  if (!blocks) return truncated();
  // The count must fit the rows and also fill the rest of the body exactly, so the reads in the
  // loop cannot run short.
  if (*blocks != (*row_count + *block_rows - 1) / *block_rows || *blocks != in.remaining() / kDirectoryEntryBytes ||
      in.remaining() % kDirectoryEntryBytes != 0)
    return damaged(path, fmt::format("{} blocks for {} rows", *blocks, *row_count));
  for (std::uint64_t b = 0; b < *blocks; ++b) {
    index.first_ids_.push_back(id_at(in.bytes(16)->data()));
    index.offsets_.push_back(*in.u64());
    index.hashes_.push_back(*in.u64());
    const std::uint64_t rows = rows_in_block(b, *blocks, *block_rows, *row_count);
    // The widths may be 0 and the lsn width is known only from the block itself, so the head and
    // the ids are the least a block can take.
    const std::uint64_t least = kBlockHeadBytes + rows * 16;
    // Blocks start right at the directory's end with the table's smallest id, and their first ids
    // strictly ascend, which the binary search in block_of relies on.
    const bool first_in_place = b == 0 ? index.offsets_[b] == end && index.first_ids_[b] == tie.min_key
                                       : index.offsets_[b] >= index.offsets_[b - 1] &&
                                             index.first_ids_[b - 1] < index.first_ids_[b];
    if (!first_in_place || index.offsets_[b] > object_size || object_size - index.offsets_[b] < least)
      return damaged(path, fmt::format("block {} out of place", b));
  }
  // All blocks but the last are full, so neighbouring offsets must lie at least a full block's
  // minimum apart. The loop above proved them ascending, so the difference cannot wrap.
  for (std::uint64_t b = 1; b < *blocks; ++b)
    if (index.offsets_[b] - index.offsets_[b - 1] < kBlockHeadBytes + std::uint64_t{*block_rows} * 16)
      return damaged(path, fmt::format("block {} out of place", b - 1));
  return index;
}

// Finds the first block starting after the id and steps back one: with first ids 10, 20, 30, id 25
// lands in block 1. The result says where the id would be, not that it is there.
std::optional<std::size_t> NodeKeyIndex::block_of(const NodeIdBytes& id) const {
  if (first_ids_.empty() || id < first_ids_.front() || max_key_ < id) return std::nullopt;
  return static_cast<std::size_t>(std::upper_bound(first_ids_.begin(), first_ids_.end(), id) - first_ids_.begin()) - 1;
}

// When a block has as many rows as there are ids in its span, each id in it must exist: 4 rows
// from 100 up to a next block at 104 are 100 to 103. With a single class the rest is known too.
// `b` must come from block_of for the id sought.
std::optional<NodeKeyRow> NodeKeyIndex::row_without_block(std::size_t b) const {
  if (classes_.size() != 1 || b >= first_ids_.size()) return std::nullopt;
  // The first byte is the highest, matching the byte order in which ids are sorted.
  const auto number = [](const NodeIdBytes& id) {
    unsigned __int128 n = 0;
    for (const std::uint8_t byte : id) n = (n << 8) | byte;
    return n;
  };
  const std::uint64_t rows = rows_in_block(b, first_ids_.size(), block_rows_, row_count_);
  // The number of ids the block's rows lie among: [first, next first) or [first, largest]. A largest
  // id below the first (a side-car written wrong) wraps to a span no block has.
  const bool last = b + 1 == first_ids_.size();
  const unsigned __int128 span = last ? number(max_key_) - number(first_ids_[b]) + 1
                                      : number(first_ids_[b + 1]) - number(first_ids_[b]);
  if (span != rows) return std::nullopt;
  const Class& c = classes_.front();
  // The lsn is known only from the block, so it is given as 0 here and must not be taken for the
  // row's own.
  return NodeKeyRow{0, c.tombstone, c.schema_version, c.labels};
}

// No length is stored: a block ends where the next begins, and the last at the object's end.
std::uint64_t NodeKeyIndex::block_end(std::size_t b) const {
  return b + 1 < offsets_.size() ? offsets_[b + 1] : object_size_;
}

// `bytes` must be exactly the range from block_begin(b) to block_end(b), and `b` a block of this
// index.
core::StorageResult<NodeKeyIndex::Block> NodeKeyIndex::block(std::size_t b, base::Bytes bytes) const {
  if (bytes.size() != block_end(b) - block_begin(b)) return damaged(path_, fmt::format("block {} truncated", b));
  if (base::xxh3_64(bytes.span()) != hashes_[b]) return damaged(path_, fmt::format("block {} xxhash mismatch", b));
  Block out;
  out.index_ = this;
  out.rows_ = rows_in_block(b, first_ids_.size(), block_rows_, row_count_);
  base::LeReader in(bytes.span());
  // open made every block's range hold at least its head and ids, so these two reads cannot fail.
  out.lsn_base_ = *in.u64();
  out.lsn_width_ = *in.u8();
  const std::uint64_t want = kBlockHeadBytes + out.rows_ * (16 + std::uint64_t{out.lsn_width_} + class_width_);
  if (!is_width(out.lsn_width_) || bytes.size() != want)
    return damaged(path_, fmt::format("block {} of {} bytes does not hold {} rows", b, bytes.size(), out.rows_));
  out.ids_at_ = kBlockHeadBytes;
  out.lsns_at_ = out.ids_at_ + out.rows_ * 16;
  out.classes_at_ = out.lsns_at_ + out.rows_ * out.lsn_width_;
  const std::uint8_t* ids = bytes.data() + out.ids_at_;
  // block_of chooses by the directory's first ids, so a block starting elsewhere would be searched
  // for the wrong ids.
  if (id_at(ids) != first_ids_[b]) return damaged(path_, fmt::format("block {} does not start at its id", b));
  // The binary search in find needs ascending ids; refusing equality rules out duplicates as well.
  for (std::size_t i = 1; i < out.rows_; ++i)
    if (compare_ids(ids + 16 * (i - 1), ids + 16 * i) >= 0)
      return damaged(path_, fmt::format("block {} ids out of order", b));
  const NodeIdBytes last = id_at(ids + 16 * (out.rows_ - 1));
  if (b + 1 < first_ids_.size() ? !(last < first_ids_[b + 1]) : last != max_key_)
    return damaged(path_, fmt::format("block {} does not end before the next", b));
  // Widths that cannot hold an overflowing lsn or a missing class (the usual case) skip the walk.
  const bool lsns_fit = out.lsn_width_ < 8 && out.lsn_base_ <= UINT64_MAX - ((std::uint64_t{1} << (8 * out.lsn_width_)) - 1);
  // Width 0 always passes, as there is at least one class. Width 1 passes only with 256 classes or
  // more; with 3, a stored number could be too high and the rows are walked.
  const bool classes_fit = class_width_ < 8 && classes_.size() > ((std::uint64_t{1} << (8 * class_width_)) - 1);
  for (std::size_t i = 0; !(lsns_fit && classes_fit) && i < out.rows_; ++i) {
    const std::uint64_t lsn_offset = get_width(bytes.data() + out.lsns_at_ + i * out.lsn_width_, out.lsn_width_);
    if (lsn_offset > UINT64_MAX - out.lsn_base_) return damaged(path_, fmt::format("block {} lsn overflows", b));
    if (get_width(bytes.data() + out.classes_at_ + i * class_width_, class_width_) >= classes_.size())
      return damaged(path_, fmt::format("block {} names a class it lacks", b));
  }
  out.bytes_ = std::move(bytes);
  return out;
}

// A lower-bound search for the first row not below the id. For 30 among 10, 20, 30, 40 it probes
// 30, then 20, and stops at row 2. An id above all rows ends at rows_, which is tested before
// reading.
std::optional<NodeKeyRow> NodeKeyIndex::Block::find(const NodeIdBytes& id) const {
  const std::uint8_t* ids = bytes_.data() + ids_at_;
  std::size_t first = 0, count = rows_;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (compare_ids(ids + 16 * (first + half), id.data()) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first == rows_ || compare_ids(ids + 16 * first, id.data()) != 0) return std::nullopt;
  // The row number found among the ids indexes the other two runs as well. The class lookup and
  // the lsn sum go unchecked because block refused class numbers out of range and overflowing
  // lsns.
  const auto& c =
      index_->classes_[get_width(bytes_.data() + classes_at_ + first * index_->class_width_, index_->class_width_)];
  return NodeKeyRow{lsn_base_ + get_width(bytes_.data() + lsns_at_ + first * lsn_width_, lsn_width_), c.tombstone,
                    c.schema_version, c.labels};
}

}  // namespace korvel::table
