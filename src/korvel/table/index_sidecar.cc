/*
 * Turns three kinds of index side-car into bytes and reads them back, in a checksummed layout or a
 * plain one without magic or hash. Unique and equality side-cars are decoded whole: where there is
 * a hash it is checked first, then the entries are read in order. A label side-car carries one
 * hash per entry instead, so a single label can be read without the rest. For that,
 * label_entry_range works out from the descriptor's counts where the entry lies, and
 * label_entry_ids then checks the fetched head and entry against that range.
 */
#include "korvel/table/index_sidecar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/utf8.h"

namespace korvel::table {
namespace {

constexpr std::size_t kIdBytes = 16;

// Writes into a buffer sized in advance; every write stays inside it by construction.
class ExactWriter {
 public:
  // `size` must be the exact total of the writes that follow. Nothing checks it later: too small a
  // size writes past the buffer, too large a one leaves zeros at the end.
  explicit ExactWriter(std::size_t size) : buf_(size) {}
  void u32(std::uint32_t v) { put_le(v, 4); }
  void u64(std::uint64_t v) { put_le(v, 8); }
  void text(const std::string& s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  void id(const core::NodeId& id) { raw(id.bytes().data(), kIdBytes); }
  void magic(const std::array<std::uint8_t, 8>& m) { raw(m.data(), m.size()); }
  // The XXH3-64 of the bytes written since `from`.
  void hash_since(std::size_t from) {
    // The span is measured before u64 moves pos_, so the hash does not cover itself.
    u64(base::xxh3_64(std::span<const std::uint8_t>(buf_.data() + from, pos_ - from)));
  }
  std::size_t position() const { return pos_; }
  void ids(const std::vector<core::NodeId>& ids) {
    u64(ids.size());
    for (const auto& i : ids) id(i);
  }
  // Gives the buffer away, so the writer is finished with; callers must move it to call this.
  base::Bytes finish() && { return base::Bytes::from_vector(std::move(buf_)); }

 private:
  void put_le(std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) buf_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void raw(const void* p, std::size_t n) {
    // memcpy wants valid pointers even for zero bytes, and an empty source need not have one.
    if (n == 0) return;
    std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }
  std::vector<std::uint8_t> buf_;
  // Offset of the next byte to write; equals the buffer's size once everything is written.
  std::size_t pos_ = 0;
};

// Reads the side-car layouts over untrusted bytes; every failure names the entry and offset.
class SidecarReader {
 public:
  template <class T>
  using Read = std::expected<T, std::string>;

  explicit SidecarReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  std::size_t remaining() const { return in_.remaining(); }

  // Refused when the bytes left could not hold `count` entries of at least `min_entry` bytes each,
  // so a forged count never drives a long loop.
  Read<std::uint64_t> entry_count(std::size_t min_entry) {
    auto count = in_.u64();
    if (!count) return std::unexpected(truncated("entry count", count.error()));
    // Dividing avoids the overflow that multiplying a huge count could cause. With 100 bytes left
    // and entries of at least 24, 100 / 24 = 4, so a count of 5 is refused. `min_entry` must not
    // be zero.
    if (*count > in_.remaining() / min_entry)
      return std::unexpected(fmt::format("entry count {} cannot fit in the {} bytes that follow it", *count,
                                         in_.remaining()));
    return *count;
  }

  Read<std::string> text(std::uint64_t entry) {
    auto length = in_.u64();
    if (!length) return std::unexpected(truncated(fmt::format("value length of entry {}", entry), length.error()));
    if (*length > in_.remaining())
      return std::unexpected(fmt::format("value length {} of entry {} exceeds the {} bytes left at offset {}", *length,
                                         entry, in_.remaining(), in_.position()));
    // The length was compared with the bytes left just above, so this read cannot run short and
    // its result is used without a test.
    auto raw = in_.bytes(static_cast<std::size_t>(*length));
    std::string value(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!base::is_valid_utf8(value)) return std::unexpected(fmt::format("value of entry {} is not UTF-8", entry));
    return value;
  }

  Read<core::NodeId> id(std::uint64_t entry) {
    auto raw = in_.bytes(kIdBytes);
    if (!raw) return std::unexpected(truncated(fmt::format("node id of entry {}", entry), raw.error()));
    return core::NodeId::from_bytes(raw->first<kIdBytes>());
  }

  Read<std::vector<core::NodeId>> ids(std::uint64_t entry) {
    auto count = in_.u64();
    if (!count) return std::unexpected(truncated(fmt::format("id count of entry {}", entry), count.error()));
    // Bounds the reserve below by the input's real size: with 40 bytes left at most 2 ids fit, so
    // a count of 3 is refused before anything is allocated.
    if (*count > in_.remaining() / kIdBytes)
      return std::unexpected(fmt::format("id count {} of entry {} exceeds the {} bytes left at offset {}", *count,
                                         entry, in_.remaining(), in_.position()));
    std::vector<core::NodeId> out;
    out.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto one = id(entry);
      if (!one) return std::unexpected(std::move(one).error());
      out.push_back(*one);
    }
    return out;
  }

 private:
  static std::string truncated(std::string_view what, const base::Truncated& t) {
    return fmt::format("{} cut short at offset {}: needs {} bytes, {} left", what, t.offset, t.wanted, t.available);
  }
  base::LeReader in_;
};

// The smallest entries: an empty value and one id; an empty value and an empty id list.
constexpr std::size_t kMinUniqueEntry = 8 + kIdBytes;
constexpr std::size_t kMinEqualityEntry = 8 + 8;

constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kHashBytes = 8;

// Does no bounds check: the caller must know that `at + width` lies within the bytes, and `width`
// may be at most 8. The bytes 01 02 read with width 2 give 0x0201.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

bool starts_with_magic(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 8>& magic) {
  // The size test has to come first, as the comparison reads eight bytes without looking at the
  // end.
  return bytes.size() >= kMagicBytes && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::string hash_mismatch(std::uint64_t stored, std::uint64_t computed) {
  return fmt::format("checksum mismatch: the side-car says {:016x}, its bytes hash to {:016x}", stored, computed);
}

// The entries of either version: a version-2 object's body, once its hash checks, read to its
// last byte; a version-1 object read as it always was.
template <class Entries, class DecodeBody>
std::expected<Entries, std::string> decode_versioned(std::span<const std::uint8_t> bytes,
                                                     const std::array<std::uint8_t, 8>& magic, DecodeBody decode_body) {
  // Without the magic the object is version 1: its body starts at byte 0 with the entry count, and
  // bytes after the last entry are tolerated.
  if (!starts_with_magic(bytes, magic)) return decode_body(bytes, false);
  // 24 bytes is what an object with no entries takes: magic, count and hash. The check also keeps
  // the subtraction below from wrapping.
  if (bytes.size() < kMagicBytes + 8 + kHashBytes)
    return std::unexpected(fmt::format("side-car of {} bytes is too short for its head and checksum", bytes.size()));
  const std::size_t hashed = bytes.size() - kHashBytes;
  const std::uint64_t stored = load_le(bytes, hashed, kHashBytes);
  // The hash covers the magic and the count as well as the entries. For a 24-byte object it covers
  // 16 bytes, and the body passed on is the 8-byte count alone.
  const std::uint64_t computed = base::xxh3_64(bytes.first(hashed));
  if (stored != computed) return std::unexpected(hash_mismatch(stored, computed));
  return decode_body(bytes.subspan(kMagicBytes, hashed - kMagicBytes), true);
}

// `exact` is set for checksummed objects only, where leftover bytes mean that the count and the
// content disagree.
std::expected<void, std::string> check_consumed(const SidecarReader& in, bool exact) {
  if (exact && in.remaining() != 0) return std::unexpected(fmt::format("{} bytes follow the last entry", in.remaining()));
  return {};
}

std::expected<UniqueIndexEntries, std::string> decode_unique_body(std::span<const std::uint8_t> bytes, bool exact) {
  SidecarReader in(bytes);
  auto count = in.entry_count(kMinUniqueEntry);
  if (!count) return std::unexpected(std::move(count).error());
  UniqueIndexEntries entries;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto value = in.text(entry);
    if (!value) return std::unexpected(std::move(value).error());
    auto id = in.id(entry);
    if (!id) return std::unexpected(std::move(id).error());
    // If a value occurs twice the later entry wins, so the result can hold fewer entries than the
    // count says.
    entries.insert_or_assign(std::move(*value), *id);
  }
  if (auto done = check_consumed(in, exact); !done) return std::unexpected(std::move(done).error());
  return entries;
}

std::expected<EqualityIndexEntries, std::string> decode_equality_body(std::span<const std::uint8_t> bytes, bool exact) {
  SidecarReader in(bytes);
  auto count = in.entry_count(kMinEqualityEntry);
  if (!count) return std::unexpected(std::move(count).error());
  EqualityIndexEntries entries;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto value = in.text(entry);
    if (!value) return std::unexpected(std::move(value).error());
    auto ids = in.ids(entry);
    if (!ids) return std::unexpected(std::move(ids).error());
    // A repeated value replaces the earlier id list; the two lists are not merged.
    entries.insert_or_assign(std::move(*value), std::move(*ids));
  }
  if (auto done = check_consumed(in, exact); !done) return std::unexpected(std::move(done).error());
  return entries;
}

// The label side-car's entry head: label id u32 and node count u64.
constexpr std::uint64_t kLabelEntryHead = 12;

}  // namespace

std::expected<UniqueIndexEntries, std::string> decode_unique_sidecar(std::span<const std::uint8_t> bytes) {
  return decode_versioned<UniqueIndexEntries>(bytes, kUniqueSidecarMagic, decode_unique_body);
}

std::expected<EqualityIndexEntries, std::string> decode_equality_sidecar(std::span<const std::uint8_t> bytes) {
  return decode_versioned<EqualityIndexEntries>(bytes, kEqualitySidecarMagic, decode_equality_body);
}

base::Bytes encode_unique_sidecar(const UniqueIndexEntries& entries) {
  // This sum must follow the writes below term by term, since the writer relies on it. One entry
  // with the value "ab" takes 8 + 2 + 16 = 26 bytes, so the whole object is 24 + 26 = 50.
  std::size_t size = kMagicBytes + 8 + kHashBytes;
  for (const auto& [value, id] : entries) size += 8 + value.size() + kIdBytes;
  ExactWriter out(size);
  out.magic(kUniqueSidecarMagic);
  out.u64(entries.size());
  for (const auto& [value, id] : entries) {
    out.text(value);
    out.id(id);
  }
  out.hash_since(0);
  return std::move(out).finish();
}

base::Bytes encode_equality_sidecar(const EqualityIndexEntries& entries) {
  std::size_t size = kMagicBytes + 8 + kHashBytes;
  // The 16 is two u64 fields, the value's length and its id count. The value "ab" with 3 ids takes
  // 16 + 2 + 48 = 66 bytes.
  for (const auto& [value, ids] : entries) size += 16 + value.size() + kIdBytes * ids.size();
  ExactWriter out(size);
  out.magic(kEqualitySidecarMagic);
  out.u64(entries.size());
  for (const auto& [value, ids] : entries) {
    out.text(value);
    out.ids(ids);
  }
  // Must be the last write: the decoder takes the final eight bytes as the hash of everything
  // before them.
  out.hash_since(0);
  return std::move(out).finish();
}

base::Bytes encode_label_sidecar(const LabelIndexEntries& entries) {
  std::size_t size = kLabelSidecarHeadBytes;
  for (const auto& [label, ids] : entries) size += kLabelEntryHead + kIdBytes * ids.size() + kHashBytes;
  ExactWriter out(size);
  out.magic(kLabelSidecarMagic);
  out.u64(entries.size());
  for (const auto& [label, ids] : entries) {
    // Remembered so that the hash covers just this entry's label, count and ids. An entry with 2
    // ids is 12 + 32 + 8 = 52 bytes, a length label_entry_range recomputes without reading the
    // object.
    const std::size_t start = out.position();
    out.u32(label);
    out.ids(ids);
    out.hash_since(start);
  }
  return std::move(out).finish();
}

// Finds one label's entry by arithmetic alone. `counts` must list the labels in the order in which
// their entries are stored, since offsets are summed in that order.
std::expected<LabelEntryRange, std::string> label_entry_range(std::span<const core::LabelCount> counts,
                                                              std::uint64_t size_bytes, std::uint32_t label) {
  // Sizes in 128 bits: the counts come from a stored document.
  using U128 = unsigned __int128;
  // The total size tells the layouts apart. Labels with 2 and 1 nodes give 8 + 44 + 28 = 80 bytes
  // plain and 16 + 52 + 36 = 104 checksummed. In 64 bits a huge count could wrap round and match
  // size_bytes by chance.
  U128 plain = 8, checked = kLabelSidecarHeadBytes;
  for (const core::LabelCount& c : counts) {
    plain += kLabelEntryHead + U128{kIdBytes} * c.count_;
    checked += kLabelEntryHead + U128{kIdBytes} * c.count_ + kHashBytes;
  }
  LabelEntryRange range;
  range.label_count = counts.size();
  if (U128{size_bytes} == checked) {
    range.checksummed = true;
  } else if (U128{size_bytes} != plain) {
    return std::unexpected(fmt::format("side-car of {} bytes cannot hold the {} labels its descriptor counts",
                                       size_bytes, counts.size()));
  }
  const std::uint64_t hash_bytes = range.checksummed ? kHashBytes : 0;
  // Every entry before the label's fits in size_bytes, so the sum stays below 2^64.
  std::uint64_t offset = range.checksummed ? kLabelSidecarHeadBytes : 8;
  // Continuing the example, the second label starts at 16 + 52 = 68 with length 36 when
  // checksummed, and at 8 + 44 = 52 with length 28 when plain.
  for (const core::LabelCount& c : counts) {
    const std::uint64_t length = kLabelEntryHead + kIdBytes * c.count_ + hash_bytes;
    if (c.label_id_ == label) {
      range.offset = offset;
      range.length = length;
      range.node_count = c.count_;
      return range;
    }
    offset += length;
  }
  return std::unexpected(fmt::format("label {} is not among the side-car's labels", label));
}

std::expected<std::vector<core::NodeId>, std::string> label_entry_ids(std::span<const std::uint8_t> head,
                                                                      std::span<const std::uint8_t> entry,
                                                                      const LabelEntryRange& range, std::uint32_t label) {
  const std::size_t head_size = range.checksummed ? kLabelSidecarHeadBytes : 8;
  // `range` must come from label_entry_range for the same label. Once the sizes match, every fixed
  // offset read below lies inside its span.
  if (head.size() != head_size || entry.size() != range.length)
    return std::unexpected(fmt::format("side-car returned {} and {} bytes where {} and {} were asked", head.size(),
                                       entry.size(), head_size, range.length));
  if (range.checksummed) {
    if (!starts_with_magic(head, kLabelSidecarMagic))
      return std::unexpected("side-car does not begin as a checksummed label index does");
    const std::size_t hashed = entry.size() - kHashBytes;
    const std::uint64_t stored = load_le(entry, hashed, kHashBytes);
    const std::uint64_t computed = base::xxh3_64(entry.first(hashed));
    if (stored != computed)
      return std::unexpected(fmt::format("label {} entry at byte {}: {}", label, range.offset, hash_mismatch(stored, computed)));
  }
  // The label count is the last eight bytes of the head in both layouts, after the magic or alone.
  const std::uint64_t label_count = load_le(head, head_size - 8, 8);
  if (label_count != range.label_count)
    return std::unexpected(fmt::format("side-car lists {} labels, its descriptor {}", label_count, range.label_count));
  // A matching hash shows only that the entry is intact. Comparing label and count as well catches
  // an intact entry that is not the one the descriptor describes.
  const std::uint64_t stored_label = load_le(entry, 0, 4), stored_count = load_le(entry, 4, 8);
  if (stored_label != label || stored_count != range.node_count)
    return std::unexpected(fmt::format("entry at byte {} holds label {} with {} nodes, its descriptor label {} with {}",
                                       range.offset, stored_label, stored_count, label, range.node_count));
  std::vector<core::NodeId> ids;
  ids.reserve(range.node_count);
  // Ids follow the 12-byte entry head without gaps, so the second one starts at 12 + 16 = 28. The
  // length check above already covers node_count ids, so no subspan passes the end.
  for (std::uint64_t n = 0; n < range.node_count; ++n)
    ids.push_back(core::NodeId::from_bytes(entry.subspan(kLabelEntryHead + n * kIdBytes).first<kIdBytes>()));
  return ids;
}

}  // namespace korvel::table
