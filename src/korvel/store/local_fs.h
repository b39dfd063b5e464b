// File-system primitives of the local-directory store. Every path is resolved beneath the store's
// root directory descriptor, so no key, symlink or later chdir can reach outside the root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace korvel::store::local {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An operating-system failure: the call that failed, the relative path it was given, errno.
struct OsError {
  std::string what;
  int errnum = 0;
};
template <class T>
using OsResult = std::expected<T, OsError>;

// Opens `rel` ("." for the root itself) beneath `root_fd`. Symlinks are followed only while they
// stay under the root; anything leading outside fails with EXDEV (or ELOOP).
OsResult<Fd> open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode = 0);

// Creates the directories of `rel` that are missing, fsyncing each parent that gained an entry,
// and returns the innermost directory opened for reading (so it can be fsynced itself).
OsResult<Fd> make_dirs_beneath(int root_fd, const std::string& rel);

OsResult<void> write_all(int fd, const std::uint8_t* data, std::size_t size);
// The same at `offset`, leaving the file position alone.
OsResult<void> pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
OsResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset);
OsResult<void> fsync_fd(int fd);

// Errors meaning "there is no object here".
bool is_missing(int errnum);
// Errors meaning the path tried to leave the root.
bool is_escape(int errnum);

}  // namespace korvel::store::local
