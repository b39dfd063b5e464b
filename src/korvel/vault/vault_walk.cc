#include "korvel/vault/vault_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "korvel/base/utf8.h"
#include "korvel/vault/text.h"

namespace korvel::vault {
namespace {

std::string os_message(int err) { return std::strerror(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One directory on the current walk path: its open listing, its identity (to cut link cycles)
// and its path relative to the root.
struct Level {
  DirHandle listing;
  std::string path;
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

// The final component's text after its last '.', when it has one: none for "..", for a name
// without '.', or for a name whose only '.' leads.
bool has_note_extension(std::string_view name) {
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// Reads a regular file whole. Opened without blocking and checked again after opening, so a
// FIFO swapped in after the listing is never waited on.
Result<std::string> read_note(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(VaultError::reading(lossy_utf8(path), os_message(errno)));
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(VaultError::reading(lossy_utf8(path), os_message(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(VaultError::reading(lossy_utf8(path), "not a regular file"));
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VaultError::reading(lossy_utf8(path), os_message(errno)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(content)) {
    return std::unexpected(VaultError::reading(lossy_utf8(path), "stream did not contain valid UTF-8"));
  }
  return content;
}

std::string rel_text(std::string_view rel) {
  std::string out = lossy_utf8(rel);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<Level> open_level(std::string path, std::string rel, dev_t dev, ino_t ino) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(VaultError::io("listing " + lossy_utf8(path) + ": " + os_message(errno)));
  return Level{DirHandle(d), std::move(path), std::move(rel), dev, ino};
}

}  // namespace

Result<void> walk_vault(const std::string& dir, const std::string& root, std::vector<VaultFile>& out,
                        const std::function<bool()>& cancelled) {
  // The relative path of `dir` itself: what follows `root` in it, component by component.
  std::string base_rel;
  if (dir != root) {
    std::string prefix = root;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    base_rel = dir.starts_with(prefix) ? dir.substr(prefix.size()) : dir;
  }
  struct stat st;
  dev_t dev = 0;
  ino_t ino = 0;
  if (::stat(dir.c_str(), &st) == 0) dev = st.st_dev, ino = st.st_ino;

  // An explicit stack of open listings: depth first, and no recursion however deep the tree.
  std::vector<Level> stack;
  {
    auto level = open_level(dir, base_rel, dev, ino);
    if (!level) return std::unexpected(level.error());
    stack.push_back(std::move(*level));
  }
  std::size_t seen = 0;
  while (!stack.empty()) {
    // Reading a large vault takes seconds: a cancelled load stops within a few hundred entries.
    if ((++seen & 255) == 0 && cancelled && cancelled()) return std::unexpected(VaultError::storage("load cancelled"));
    Level& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.listing.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(VaultError::io("listing " + lossy_utf8(top.path) + ": " + os_message(errno)));
      stack.pop_back();
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string path = join(top.path, name);
    std::string rel = top.rel.empty() ? std::string(name) : top.rel + "/" + std::string(name);

    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (name.front() == '.' || name == "_templates") continue;
        bool on_path = false;
        for (const Level& l : stack) on_path = on_path || (l.dev == st.st_dev && l.ino == st.st_ino);
        if (on_path) continue;
        auto level = open_level(std::move(path), std::move(rel), st.st_dev, st.st_ino);
        if (!level) return std::unexpected(level.error());
        stack.push_back(std::move(*level));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
    }
    // A regular file, or an entry whose metadata cannot be read (a dangling link): judged by name.
    if (!has_note_extension(name)) continue;
    auto content = read_note(path);
    if (!content) return std::unexpected(content.error());
    out.push_back(VaultFile{rel_text(rel), std::move(*content)});
  }
  return {};
}

}  // namespace korvel::vault
