#include "korvel/table/index_sidecar.h"

#include <cstring>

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

}  // namespace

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
