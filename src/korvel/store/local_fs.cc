/*
 * Opens, creates, reads and writes files relative to a root descriptor, reporting failures as an
 * operation name plus errno. open_beneath asks the kernel to confine the lookup and falls back to
 * a manual walk where openat2 does not exist; make_dirs_beneath builds on it to create directory
 * chains. The read and write helpers loop until the full size is transferred. The only shared
 * state is a process-wide flag remembering that openat2 is absent.
 */
#include "korvel/store/local_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvel::store::local {
namespace {

// Relaxed loads are enough because the flag guards no other data; a thread that misses the update
// just makes one more failing call.
std::atomic<bool> g_openat2_missing = false;

// Without openat2 (old kernels) walk the path part by part refusing every symlink: stricter than
// needed, but never outside the root.
OsResult<Fd> open_no_symlinks(int root_fd, const std::string& rel, int flags, mode_t mode) {
  // Handled apart because the loop below rejects "." as a part.
  if (rel == ".") {
    int fd = openat(root_fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(OsError{"open", errno});
    return Fd(fd);
  }
  Fd dir;
  // `at` borrows either the caller's root_fd, which is never closed here, or the descriptor owned
  // by `dir`.
  int at = root_fd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part means a leading, doubled or trailing slash. EXDEV makes is_escape() treat
    // these like a path that leaves the root.
    if (part.empty() || part == "." || part == "..") return std::unexpected(OsError{"open", EXDEV});
    if (slash == std::string::npos) {
      int fd = openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return std::unexpected(OsError{"open", errno});
      return Fd(fd);
    }
    int fd = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError{"open", errno});
    // The previous directory is closed only now, after the next one was opened relative to it.
    dir = Fd(fd);
    at = dir.get();
    start = slash + 1;
  }
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

OsResult<Fd> open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode) {
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2, unlike openat, rejects a non-zero mode when nothing is to be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (true) {
      const long fd = syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // The kernel answers EAGAIN when a concurrent rename or mount keeps it from proving that the
      // lookup stayed beneath the root; trying again is the expected response.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return std::unexpected(OsError{"open", errno});
      g_openat2_missing = true;
      break;
    }
  }
  return open_no_symlinks(root_fd, rel, flags, mode);
}

OsResult<Fd> make_dirs_beneath(int root_fd, const std::string& rel) {
  // When the whole chain exists, this single open is all the work. Errors other than ENOENT are
  // returned, since creating directories would not cure them.
  auto direct = open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
  if (direct || direct.error().errnum != ENOENT) return direct;
  Fd parent;
  {
    auto root = open_beneath(root_fd, ".", O_RDONLY | O_DIRECTORY);
    if (!root) return root;
    parent = std::move(*root);
  }
  // For "a/b": create "a" in the root, sync the root, open "a", create "b" in it, sync "a", then
  // open and return "a/b".
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string::npos ? rel.size() : slash;
    const std::string part = rel.substr(start, end - start);
    if (mkdirat(parent.get(), part.c_str(), 0777) == 0) {
      // The new directory's name must survive a crash before anything is linked inside it.
      if (fsync(parent.get()) != 0) return std::unexpected(OsError{"fsync directory", errno});
    } else if (errno != EEXIST) {
      // EEXIST is not an error, as another writer may have created the directory first. If the
      // name is a plain file, the O_DIRECTORY open below fails.
      return std::unexpected(OsError{"create directory", errno});
    }
    // Opened from the root by its full prefix, so a symlink that climbs out of its parent but
    // stays under the root still resolves.
    auto next = open_beneath(root_fd, rel.substr(0, end), O_RDONLY | O_DIRECTORY);
    if (!next) return next;
    parent = std::move(*next);
    if (slash == std::string::npos) return parent;
    start = slash + 1;
  }
}

OsResult<void> pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{"write", errno});
    }
    // A write may be short: if 6 of 10 bytes go out, the next round writes 4 at offset + 6.
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsResult<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{"write", errno});
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// On failure `out` may already be partly filled. A size of zero succeeds without touching the
// file.
OsResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{"read", errno});
    }
    // Objects are replaced, never changed in place; a short file was changed behind our back.
    if (n == 0) return std::unexpected(OsError{"read (file shrank while reading)", EIO});
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsResult<void> fsync_fd(int fd) {
  if (fsync(fd) != 0) return std::unexpected(OsError{"fsync", errno});
  return {};
}

// ENOTDIR counts as missing because looking up "a/b" where "a" is a file means no such object can
// exist.
bool is_missing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }
bool is_escape(int errnum) { return errnum == EXDEV || errnum == ELOOP; }

}  // namespace korvel::store::local
