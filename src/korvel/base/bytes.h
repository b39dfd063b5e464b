// A refcounted, immutable byte string with cheap slices: WAL payloads, table files and side-cars
// are shared between caches and readers without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

class Bytes {
 public:
  Bytes() = default;

  static Bytes from_vector(std::vector<std::uint8_t> v) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    Bytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  static Bytes copy_of(std::span<const std::uint8_t> s) {
    return from_vector(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_of(std::string_view s) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Wraps memory kept alive by `owner` (for example an Arrow buffer) without copying.
  static Bytes borrow(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // A view of [offset, offset + length) sharing this buffer; clamped to the bytes present.
  Bytes slice(std::size_t offset, std::size_t length) const {
    Bytes b;
    if (offset > size_) offset = size_;
    if (length > size_ - offset) length = size_ - offset;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = length;
    return b;
  }
  Bytes slice(std::size_t offset) const { return slice(offset, size_); }

  // This view and `next` as one view, when `next` starts where this one ends in the same buffer.
  std::optional<Bytes> joined_with(const Bytes& next) const {
    if (!owner_ || owner_ != next.owner_ || data_ + size_ != next.data_) return std::nullopt;
    Bytes b = *this;
    b.size_ += next.size_;
    return b;
  }

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvel::base
