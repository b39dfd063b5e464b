// Fixed-width little-endian encoding. The reader never reads past its input: every read checks
// the bytes that remain and reports a truncation instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

// The unsigned integer of sizeof(U) little-endian bytes at `at`, whatever the host's order: one
// load where the host is little-endian, as it nearly always is.
template <class U>
inline U load_le(const std::uint8_t* at) {
  U v;
  std::memcpy(&v, at, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline std::uint64_t load_le64(const std::uint8_t* at) { return load_le<std::uint64_t>(at); }

// `v` as `width` little-endian bytes at `at`, whatever the host's order.
inline void store_le(std::uint8_t* at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class LeWriter {
 public:
  LeWriter() = default;
  explicit LeWriter(std::vector<std::uint8_t> buf) : buf_(std::move(buf)) {}

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v) { put_int(v); }
  void u32(std::uint32_t v) { put_int(v); }
  void u64(std::uint64_t v) { put_int(v); }
  void i32(std::int32_t v) { put_int(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { put_int(static_cast<std::uint64_t>(v)); }
  void f32(float v) { put_int(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { put_int(std::bit_cast<std::uint64_t>(v)); }
  void bytes(std::span<const std::uint8_t> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void bytes(std::string_view s) {
    buf_.insert(buf_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
  }
  // Overwrites 4 bytes at `offset` (already written), e.g. a length or CRC patched in afterwards.
  void patch_u32(std::size_t offset, std::uint32_t v) { store_le(buf_.data() + offset, v, 4); }

  void reserve(std::size_t n) { buf_.reserve(n); }
  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  template <class U>
  void put_int(U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> buf_;
};

// Why a read failed: `wanted` bytes were asked for at `offset` but only `available` remain.
struct Truncated {
  std::size_t offset = 0;
  std::size_t wanted = 0;
  std::size_t available = 0;
  friend bool operator==(const Truncated&, const Truncated&) = default;
};

template <class T>
using LeResult = std::expected<T, Truncated>;

class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> in) : in_(in) {}

  LeResult<std::uint8_t> u8() { return get_int<std::uint8_t>(); }
  LeResult<std::uint16_t> u16() { return get_int<std::uint16_t>(); }
  LeResult<std::uint32_t> u32() { return get_int<std::uint32_t>(); }
  LeResult<std::uint64_t> u64() { return get_int<std::uint64_t>(); }
  LeResult<std::int32_t> i32() {
    auto v = get_int<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
  }
  LeResult<std::int64_t> i64() {
    auto v = get_int<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int64_t>(*v);
  }
  LeResult<float> f32() {
    auto v = get_int<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<float>(*v);
  }
  LeResult<double> f64() {
    auto v = get_int<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<double>(*v);
  }
  // The next n bytes, as a view into the input (no copy).
  LeResult<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (n > remaining()) return std::unexpected(Truncated{pos_, n, remaining()});
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  LeResult<void> skip(std::size_t n) {
    if (n > remaining()) return std::unexpected(Truncated{pos_, n, remaining()});
    pos_ += n;
    return {};
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  template <class U>
  LeResult<U> get_int() {
    if (sizeof(U) > remaining()) return std::unexpected(Truncated{pos_, sizeof(U), remaining()});
    const U v = load_le<U>(in_.data() + pos_);
    pos_ += sizeof(U);
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace korvel::base
