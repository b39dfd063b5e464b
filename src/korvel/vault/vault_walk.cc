#include "korvel/vault/vault_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/base/utf8.h"
#include "korvel/vault/text.h"

namespace korvel::vault {
namespace {

std::string os_message(int err) { return std::strerror(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One directory on the current walk path: its open listing, its identity (to cut link cycles),
// its path as shown, its real path (where links below it resolve from) and its path relative to
// the root.
struct Level {
  DirHandle listing;
  std::string path;
  std::string real;
  std::string rel;
  dev_t dev;
  ino_t ino;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Real paths compared component by component: "/vault" holds "/vault/a", not "/vault2".
bool within(const std::string& real, const std::string& root_real) {
  if (root_real == "/") return true;
  return real.starts_with(root_real) && (real.size() == root_real.size() || real[root_real.size()] == '/');
}

// The final component's text after its last '.', when it has one: none for "..", for a name
// without '.', or for a name whose only '.' leads.
bool has_note_extension(std::string_view name) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

enum class NoteSkip { None, Unreadable, NotRegular, TooLarge };

struct NoteText {
  NoteSkip skip = NoteSkip::None;
  std::string content;
};

// Reads an open file whole. It was opened without blocking and is checked again here, so a FIFO
// swapped in after the listing is never waited on; its size is checked before anything is read.
NoteText read_note(OwnedFd fd) {
  if (fd.get() < 0) return {NoteSkip::Unreadable, {}};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {NoteSkip::Unreadable, {}};
  if (!S_ISREG(st.st_mode)) return {NoteSkip::NotRegular, {}};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxNoteBytes) return {NoteSkip::TooLarge, {}};
  NoteText note;
  note.content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {NoteSkip::Unreadable, {}};
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (note.content.size() + static_cast<std::size_t>(n) > kMaxNoteBytes) return {NoteSkip::TooLarge, {}};
    note.content.append(buf, static_cast<std::size_t>(n));
  }
  return note;
}

std::string rel_text(std::string_view rel) {
  std::string out = lossy_utf8(rel);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The walk of one vault: its stack of open directories and what it has left out.
class Walker {
 public:
  Walker(std::string root_real, std::vector<VaultFile>& out, WalkSkips& skipped)
      : root_real_(std::move(root_real)), out_(out), skipped_(skipped) {}

  // Pushes the directory open on `fd`, unless it is already on the walk path. False when it cannot
  // be listed.
  bool enter(OwnedFd fd, std::string path, std::string real, std::string rel) {
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    for (const Level& level : stack_)
      if (level.dev == st.st_dev && level.ino == st.st_ino) return true;
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr) return false;
    fd.release();
    stack_.push_back(Level{DirHandle(listing), std::move(path), std::move(real), std::move(rel), st.st_dev, st.st_ino});
    return true;
  }

  Result<void> run(const std::function<bool()>& cancelled) {
    std::size_t seen = 0;
    while (!stack_.empty()) {
      // Reading a large vault takes seconds: a cancelled load stops within a few hundred entries.
      if ((++seen & 255) == 0 && cancelled && cancelled())
        return std::unexpected(VaultError::storage("load cancelled"));
      Level& top = stack_.back();
      errno = 0;
      const dirent* entry = ::readdir(top.listing.get());
      if (entry == nullptr) {
        if (errno != 0)
          return std::unexpected(VaultError::io("listing " + lossy_utf8(top.path) + ": " + os_message(errno)));
        stack_.pop_back();
        continue;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      KORVEL_TRY(visit(top, name));
    }
    return {};
  }

 private:
  Result<void> visit(const Level& top, std::string_view name) {
    const int dir_fd = ::dirfd(top.listing.get());
    const std::string name_text(name);
    std::string path = join(top.path, name);
    std::string rel = top.rel.empty() ? name_text : top.rel + "/" + name_text;
    const bool note_named = has_note_extension(name);
    const bool enterable = name.front() != '.' && name != "_templates";

    struct stat st;
    if (::fstatat(dir_fd, name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (note_named) ++skipped_.unreadable_;
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      // A link is followed only to what lies inside the vault. Its target is resolved from the
      // real path of its directory, and then opened by that real path, which holds no link.
      const std::optional<std::string> real = real_path(join(top.real, name));
      if (!real || ::stat(real->c_str(), &st) != 0) {
        if (note_named) ++skipped_.unreadable_;
        return {};
      }
      if (S_ISDIR(st.st_mode) ? !enterable : !note_named) return {};
      if (!within(*real, root_real_)) {
        ++skipped_.outside_vault_;
        return {};
      }
      if (S_ISDIR(st.st_mode)) {
        OwnedFd fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!enter(std::move(fd), std::move(path), *real, std::move(rel))) ++skipped_.unreadable_;
        return {};
      }
      if (!S_ISREG(st.st_mode)) {
        ++skipped_.not_regular_;
        return {};
      }
      return add_note(OwnedFd(::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)), path,
                      std::move(rel));
    }
    if (S_ISDIR(st.st_mode)) {
      if (!enterable) return {};
      OwnedFd fd(::openat(dir_fd, name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!enter(std::move(fd), std::move(path), join(top.real, name), std::move(rel))) ++skipped_.unreadable_;
      return {};
    }
    if (!note_named) return {};
    if (!S_ISREG(st.st_mode)) {
      ++skipped_.not_regular_;
      return {};
    }
    return add_note(OwnedFd(::openat(dir_fd, name_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)),
                    path, std::move(rel));
  }

  Result<void> add_note(OwnedFd fd, const std::string& path, std::string rel) {
    NoteText note = read_note(std::move(fd));
    switch (note.skip) {
      case NoteSkip::Unreadable: ++skipped_.unreadable_; return {};
      case NoteSkip::NotRegular: ++skipped_.not_regular_; return {};
      case NoteSkip::TooLarge: ++skipped_.too_large_; return {};
      case NoteSkip::None: break;
    }
    if (!base::is_valid_utf8(note.content))
      return std::unexpected(VaultError::reading(lossy_utf8(path), "stream did not contain valid UTF-8"));
    out_.push_back(VaultFile{rel_text(rel), std::move(note.content)});
    return {};
  }

  const std::string root_real_;
  std::vector<VaultFile>& out_;
  WalkSkips& skipped_;
  // An explicit stack of open listings: depth first, and no recursion however deep the tree.
  std::vector<Level> stack_;
};

}  // namespace

Result<void> walk_vault(const std::string& dir, const std::string& root, std::vector<VaultFile>& out,
                        WalkSkips& skipped, const std::function<bool()>& cancelled) {
  const auto listing_error = [&dir](int err) {
    return std::unexpected(VaultError::io("listing " + lossy_utf8(dir) + ": " + os_message(err)));
  };
  // The relative path of `dir` itself: what follows `root` in it, component by component.
  std::string base_rel;
  if (dir != root) {
    std::string prefix = root;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    base_rel = dir.starts_with(prefix) ? dir.substr(prefix.size()) : dir;
  }
  const std::optional<std::string> dir_real = real_path(dir);
  if (!dir_real) return listing_error(errno);
  const std::optional<std::string> root_real = dir == root ? dir_real : real_path(root);
  if (!root_real) return listing_error(errno);

  Walker walker(*root_real, out, skipped);
  OwnedFd fd(::open(dir_real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return listing_error(errno);
  if (!walker.enter(std::move(fd), dir, *dir_real, base_rel)) return listing_error(errno);
  return walker.run(cancelled);
}

}  // namespace korvel::vault
