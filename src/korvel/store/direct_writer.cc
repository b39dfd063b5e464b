/*
 * Writes a file front to back through an aligned memory buffer, with O_DIRECT for as long as the
 * file accepts it. direct_write_alignment picks the alignment, BounceBuffers lends the memory, and
 * DirectAppender fills it and writes it out whenever it is full. The buffer's first byte always
 * belongs at file offset written_. Once direct writing ends, the buffer goes back and appends
 * reach the file at once.
 */
#include "korvel/store/direct_writer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace korvel::store::local {
namespace {

// An alignment the bounce buffers can serve: a power of two that divides their size.
std::size_t usable(std::uint64_t alignment) {
  return alignment != 0 && std::has_single_bit(alignment) && alignment <= BounceBuffers::kSize
             ? static_cast<std::size_t>(alignment)
             : 0;
}

}  // namespace

BounceBuffers::Buffer BounceBuffers::take() {
  {
    // The lock covers only the list, so allocating a new buffer does not hold up other writers.
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      Buffer b = std::move(kept_.back());
      kept_.pop_back();
      return b;
    }
  }
  return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(kMemoryAlignment, kSize)));
}

void BounceBuffers::give_back(Buffer buffer) {
  if (!buffer) return;
  std::lock_guard lock(mu_);
  // At most four buffers, 16 MiB in total, are kept; a further one is freed when `buffer` goes out
  // of scope.
  if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
}

std::size_t direct_write_alignment(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) return 0;
#ifdef STATX_DIOALIGN
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0) {
    if (sx.stx_dio_mem_align > BounceBuffers::kMemoryAlignment) return 0;
    return usable(sx.stx_dio_offset_align);  // 0 when the file offers no direct I/O
  }
#endif
  // Kernels that do not report it: the file system's block size is a multiple of the device's
  // logical block, so it is always aligned enough.
  struct statvfs vfs {};
  if (fstatvfs(fd, &vfs) == 0 && vfs.f_bsize >= 512 && vfs.f_bsize <= 65536) {
    // A block size that is not a power of two gives 0 here and falls through to 4096.
    if (const std::size_t a = usable(vfs.f_bsize); a != 0) return a;
  }
  return 4096;
}

DirectAppender::DirectAppender(int fd, std::size_t alignment, BounceBuffers& buffers)
    : fd_(fd), alignment_(usable(alignment)), buffers_(buffers) {
  if (alignment_ == 0) return;
  buffer_ = buffers_.take();
  if (buffer_ && set_direct(true)) {
    direct_ = true;
  } else {
    buffers_.give_back(std::move(buffer_));
  }
}

// Writes nothing, so bytes still buffered are lost unless finish() ran. After a fall back the
// buffer is null, which give_back ignores.
DirectAppender::~DirectAppender() { buffers_.give_back(std::move(buffer_)); }

bool DirectAppender::set_direct(bool on) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

OsResult<void> DirectAppender::append(std::span<const std::uint8_t> bytes) {
  while (direct_ && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), BounceBuffers::kSize - fill_);
    std::memcpy(buffer_.get() + fill_, bytes.data(), n);
    fill_ += n;
    bytes = bytes.subspan(n);
    if (fill_ == BounceBuffers::kSize) {
      // A fall back inside this call clears direct_ and ends the loop; the remaining bytes are
      // then written below, after what the buffer held. Otherwise, appending 5 MiB to an empty
      // file writes 4 MiB and leaves 1 MiB buffered.
      if (auto w = write_direct(fill_); !w) return w;
    }
  }
  if (bytes.empty()) return {};
  if (auto w = pwrite_all(fd_, bytes.data(), bytes.size(), written_); !w) return w;
  written_ += bytes.size();
  return {};
}

OsResult<void> DirectAppender::write_direct(std::size_t n) {
  std::size_t done = 0;
  OsResult<void> outcome;
  while (done < n) {
    const ssize_t w = pwrite(fd_, buffer_.get() + done, n - done, static_cast<off_t>(written_));
    if (w < 0) {
      if (errno == EINTR) continue;
      // Refused (or left misaligned by a short write): buffered from here on.
      if (errno != EINVAL) outcome = std::unexpected(OsError{"write", errno});
      break;
    }
    done += static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
    direct_bytes_ += static_cast<std::uint64_t>(w);
  }
  // Moves the unwritten bytes to the front, so the buffer again starts at written_, even after an
  // error. With fill_ 10000 and 8192 written, 1808 bytes move.
  std::memmove(buffer_.get(), buffer_.get() + done, fill_ - done);
  fill_ -= done;
  if (!outcome || done == n) return outcome;
  return fall_back();
}

OsResult<void> DirectAppender::fall_back() {
  direct_ = false;
  if (!set_direct(false)) return std::unexpected(OsError{"write", errno});
  if (fill_ > 0) {
    if (auto w = pwrite_all(fd_, buffer_.get(), fill_, written_); !w) return w;
    written_ += fill_;
    fill_ = 0;
  }
  buffers_.give_back(std::move(buffer_));
  return {};
}

OsResult<void> DirectAppender::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Splits the range at written_. With written_ 4194304, offset 4194300 and 10 bytes, 4 go to the
  // file and 6 to the start of the buffer.
  const std::size_t in_file =
      offset < written_ ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), written_ - offset)) : 0;
  if (in_file > 0) {
    // The caller's offset, length and memory need not be aligned, so O_DIRECT is lifted for this
    // one write.
    if (direct_ && !set_direct(false)) return std::unexpected(OsError{"write", errno});
    auto w = pwrite_all(fd_, bytes.data(), in_file, offset);
    if (direct_ && !set_direct(true)) {
      if (auto f = fall_back(); !f) return f;
    }
    if (!w) return w;
  }
  const auto rest = bytes.subspan(in_file);
  if (!rest.empty()) std::memcpy(buffer_.get() + (offset + in_file - written_), rest.data(), rest.size());
  return {};
}

OsResult<void> DirectAppender::finish() {
  if (!direct_) return {};
  // Whole blocks go direct; the tail after them is written buffered.
  if (const std::size_t whole = fill_ - fill_ % alignment_; whole > 0) {
    if (auto w = write_direct(whole); !w) return w;
  }
  // write_direct may already have fallen back and written the tail too.
  if (!direct_) return {};
  // Clearing O_DIRECT lets a tail of any length be written, and the buffer is returned even when
  // no tail is left.
  return fall_back();
}

}  // namespace korvel::store::local
