// Writes a file that is built front to back and read back rarely (a streamed put) with direct
// I/O, so its bytes never take page-cache memory. On this kind of machine page-cache pages are
// often fresh memory, which costs far more to touch than the copy into a warm, aligned bounce
// buffer does. Files on file systems without direct I/O are written the usual buffered way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "korvel/store/local_fs.h"

namespace korvel::store::local {

// Aligned bounce buffers kept between writers: a buffer freed and allocated again per put would be
// fresh memory every time.
class BounceBuffers {
 public:
  static constexpr std::size_t kSize = std::size_t{4} << 20;
  // Direct I/O needs at most this alignment of memory from us; a file asking more is written
  // buffered.
  static constexpr std::size_t kMemoryAlignment = 4096;

  struct Release {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Release>;

  // A kept buffer, or a new one; null when memory runs out.
  Buffer take();
  void give_back(Buffer buffer);

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mu_;
  std::vector<Buffer> kept_;
};

// The offset and length alignment direct writes to the open file `fd` need, or 0 when they are not
// worth trying: a memory file system (its page cache is the file), a file system reporting no
// direct I/O, or an alignment the bounce buffers cannot meet.
std::size_t direct_write_alignment(int fd);

// Appends to an empty file open for writing, direct when `alignment` is not 0 and the file accepts
// it, else buffered. Bytes sit in the bounce buffer until a whole buffer is full; finish() writes
// what is left (the unaligned tail buffered), after which the file holds every byte. The first
// refusal of a direct write (EINVAL) turns the writer buffered for good; no byte is lost.
// Errors are the failed call's ("write", errno).
class DirectAppender {
 public:
  DirectAppender(int fd, std::size_t alignment, BounceBuffers& buffers);
  DirectAppender(const DirectAppender&) = delete;
  DirectAppender& operator=(const DirectAppender&) = delete;
  ~DirectAppender();

  OsResult<void> append(std::span<const std::uint8_t> bytes);
  // Replaces bytes already appended (the caller checks the range): those still buffered in
  // memory, the rest with a buffered write, which the kernel keeps coherent with direct ones.
  OsResult<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  OsResult<void> finish();

  // Bytes that went to the file with direct I/O.
  std::uint64_t direct_bytes() const { return direct_bytes_; }
  std::uint64_t size() const { return written_ + fill_; }

 private:
  // Writes the first `n` bytes of the buffer (a multiple of the alignment) at the end of the file.
  OsResult<void> write_direct(std::size_t n);
  // Turns direct I/O off for good and writes what the buffer holds.
  OsResult<void> fall_back();
  bool set_direct(bool on);

  int fd_;
  std::size_t alignment_;
  BounceBuffers& buffers_;
  BounceBuffers::Buffer buffer_;
  bool direct_ = false;
  std::uint64_t written_ = 0;  // bytes in the file; the buffer holds those after them
  std::size_t fill_ = 0;
  std::uint64_t direct_bytes_ = 0;
};

}  // namespace korvel::store::local
