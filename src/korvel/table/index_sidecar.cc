#include "korvel/table/index_sidecar.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "korvel/base/le_codec.h"
#include "korvel/base/utf8.h"

namespace korvel::table {
namespace {

constexpr std::size_t kIdBytes = 16;

// Writes into a buffer sized in advance; every write stays inside it by construction.
class ExactWriter {
 public:
  explicit ExactWriter(std::size_t size) : buf_(size) {}
  void u32(std::uint32_t v) { put_le(v, 4); }
  void u64(std::uint64_t v) { put_le(v, 8); }
  void text(const std::string& s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  void id(const core::NodeId& id) { raw(id.bytes().data(), kIdBytes); }
  void ids(const std::vector<core::NodeId>& ids) {
    u64(ids.size());
    for (const auto& i : ids) id(i);
  }
  base::Bytes finish() && { return base::Bytes::from_vector(std::move(buf_)); }

 private:
  void put_le(std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) buf_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void raw(const void* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Reads the side-car layouts over untrusted bytes; every failure names the entry and offset.
class SidecarReader {
 public:
  template <class T>
  using Read = std::expected<T, std::string>;

  explicit SidecarReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  // Refused when the bytes left could not hold `count` entries of at least `min_entry` bytes each,
  // so a forged count never drives a long loop.
  Read<std::uint64_t> entry_count(std::size_t min_entry) {
    auto count = in_.u64();
    if (!count) return std::unexpected(truncated("entry count", count.error()));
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

}  // namespace

std::expected<UniqueIndexEntries, std::string> decode_unique_sidecar(std::span<const std::uint8_t> bytes) {
  SidecarReader in(bytes);
  auto count = in.entry_count(kMinUniqueEntry);
  if (!count) return std::unexpected(std::move(count).error());
  UniqueIndexEntries entries;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto value = in.text(entry);
    if (!value) return std::unexpected(std::move(value).error());
    auto id = in.id(entry);
    if (!id) return std::unexpected(std::move(id).error());
    entries.insert_or_assign(std::move(*value), *id);
  }
  return entries;
}

std::expected<EqualityIndexEntries, std::string> decode_equality_sidecar(std::span<const std::uint8_t> bytes) {
  SidecarReader in(bytes);
  auto count = in.entry_count(kMinEqualityEntry);
  if (!count) return std::unexpected(std::move(count).error());
  EqualityIndexEntries entries;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto value = in.text(entry);
    if (!value) return std::unexpected(std::move(value).error());
    auto ids = in.ids(entry);
    if (!ids) return std::unexpected(std::move(ids).error());
    entries.insert_or_assign(std::move(*value), std::move(*ids));
  }
  return entries;
}

base::Bytes encode_unique_sidecar(const UniqueIndexEntries& entries) {
  std::size_t size = 8;
  for (const auto& [value, id] : entries) size += 8 + value.size() + kIdBytes;
  ExactWriter out(size);
  out.u64(entries.size());
  for (const auto& [value, id] : entries) {
    out.text(value);
    out.id(id);
  }
  return std::move(out).finish();
}

base::Bytes encode_equality_sidecar(const EqualityIndexEntries& entries) {
  std::size_t size = 8;
  for (const auto& [value, ids] : entries) size += 16 + value.size() + kIdBytes * ids.size();
  ExactWriter out(size);
  out.u64(entries.size());
  for (const auto& [value, ids] : entries) {
    out.text(value);
    out.ids(ids);
  }
  return std::move(out).finish();
}

base::Bytes encode_label_sidecar(const LabelIndexEntries& entries) {
  std::size_t size = 8;
  for (const auto& [label, ids] : entries) size += 12 + kIdBytes * ids.size();
  ExactWriter out(size);
  out.u64(entries.size());
  for (const auto& [label, ids] : entries) {
    out.u32(label);
    out.ids(ids);
  }
  return std::move(out).finish();
}

}  // namespace korvel::table
