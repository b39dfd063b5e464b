#include "korvel/store/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "korvel/base/parallel_for.h"
#include "korvel/store/buffered_multipart.h"
#include "korvel/store/put_mode.h"

namespace korvel::store {
namespace {

using local::Fd;
using local::OsError;

constexpr const char* kLockRel = ".korvel/cas.lock";
constexpr std::string_view kPrivatePrefix = ".korvel";
// Puts larger than this start writeback as they go (see StagedFile::write); smaller ones are one
// write and the fsync.
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;

// A name no encoded key part can take ("#" is always escaped), fresh in every process.
std::string temp_name(std::string_view final_name) {
  std::uint64_t r = 0;
  while (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
  }
  return fmt::format("{}#{:016x}", final_name, r);
}

// Whether `name` is one temp_name made.
bool is_temp_name(std::string_view name) {
  const std::size_t hash = name.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || name.size() - hash != 17) return false;
  const std::string_view stem = name.substr(0, hash);
  if (stem.find('#') != std::string_view::npos || !is_encoded_path_part(stem)) return false;
  return std::ranges::all_of(name.substr(hash + 1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A put's temporary file is held under a shared lock from its creation until it is published or
// removed, so a lock taken without waiting proves that no live put holds it: the lock goes with the
// process that held it, however that process ended.
enum class Held { Yes, No, Unknown };
Held held_by_a_put(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Held::No;
  return errno == EWOULDBLOCK ? Held::Yes : Held::Unknown;  // Unknown: no such locks here
}

std::string parent_rel(const ObjectPath& path) {
  const std::string& t = path.text();
  const std::size_t slash = t.rfind('/');
  return slash == std::string::npos ? std::string(".") : t.substr(0, slash);
}

std::string path_rel(const ObjectPath& path) { return path.is_root() ? std::string(".") : path.text(); }

ObjectMeta meta_of(const ObjectPath& location, const struct stat& st) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Every put makes a new file (new inode) whose mtime is set from the fine clock, so the tag
  // changes with every write even when size and content stay the same.
  return ObjectMeta{location, static_cast<std::uint64_t>(st.st_size),
                    Timestamp(std::chrono::duration_cast<Timestamp::duration>(since_epoch)),
                    fmt::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino), mtime_ns,
                                static_cast<std::uint64_t>(st.st_size)),
                    std::nullopt};
}

bool is_private(std::string_view location) { return location.starts_with(kPrivatePrefix); }

// Holds the exclusive lock of the compare-and-swap lock file; the lock belongs to this open file
// description, so two holders in one process exclude each other too.
class CasLock {
 public:
  explicit CasLock(Fd fd) : fd_(std::move(fd)) {}
  CasLock(CasLock&&) = default;
  ~CasLock() {
    if (!fd_.valid()) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd_.get(), F_OFD_SETLK, &fl);
  }
  static local::OsResult<CasLock> acquire(int root_fd) {
    auto fd = local::open_beneath(root_fd, kLockRel, O_RDWR | O_CREAT, 0644);
    if (!fd) return std::unexpected(fd.error());
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however far it grows
    while (fcntl(fd->get(), F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return std::unexpected(OsError{"lock", errno});
    }
    return CasLock(std::move(*fd));
  }

 private:
  Fd fd_;
};

class FailedLister final : public ObjectLister {
 public:
  explicit FailedLister(StoreError e) : error_(std::move(e)) {}
  Result<std::optional<ObjectMeta>> next() override { return std::unexpected(error_); }

 private:
  StoreError error_;
};

}  // namespace

Result<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(std::string root) {
  char* resolved = realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(
        StoreError::generic(kName, fmt::format("cannot resolve {}: {}", root, os_error_text(errno))));
  }
  std::string canonical(resolved);
  std::free(resolved);
  const int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        StoreError::generic(kName, fmt::format("cannot open {}: {}", canonical, os_error_text(errno))));
  }
  return std::shared_ptr<LocalFileObjectStore>(new LocalFileObjectStore(std::move(root), std::move(canonical), Fd(fd)));
}

std::string LocalFileObjectStore::display() const { return fmt::format("LocalFileObjectStore({})", root_); }
std::string LocalFileObjectStore::debug() const {
  return fmt::format("LocalFileObjectStore {{ root: {} }}", quoted(root_));
}

StoreError LocalFileObjectStore::os_error(const OsError& e, const std::string& rel) const {
  if (local::is_escape(e.errnum)) {
    return StoreError::generic(kName, fmt::format("path {} resolves outside the store root", rel));
  }
  return StoreError::generic(kName, fmt::format("{} {}/{}: {}", e.what, canonical_root_, rel, os_error_text(e.errnum)));
}

StoreError LocalFileObjectStore::os_error(const OsError& e, const ObjectPath& path) const {
  return os_error(e, path_rel(path));
}

// A temporary file beside the object, written and synced but not yet under the object's name.
// Dropped before it is linked, it removes itself.
class LocalFileObjectStore::StagedFile final : public PreparedPut {
 public:
  StagedFile(LocalFileObjectStore& store, ObjectPath path, std::string dir_rel, Fd dir, std::string tmp,
             Replace replace, PutDurability durability)
      : store_(store), path_(std::move(path)), dir_rel_(std::move(dir_rel)), dir_(std::move(dir)),
        tmp_(std::move(tmp)), replace_(replace), durability_(durability) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() override {
    if (!linked_) unlinkat(dir_.get(), tmp_.c_str(), 0);
  }  // hold_ closes after the unlink: nothing may take the file for abandoned before it is gone

  // Creates the empty file; called once, before anything is written. The file is held (see
  // held_by_a_put) until it is published or removed; where the file system has no such locks, only
  // its age tells a collector it was abandoned.
  Result<Fd> create() {
    Fd file(openat(dir_.get(), tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) {
      linked_ = true;  // nothing was created, so nothing to remove
      return std::unexpected(store_.os_error(OsError{"create", errno}, dir_rel_ + "/" + tmp_));
    }
    hold_ = Fd(fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (hold_.valid()) (void)flock(hold_.get(), LOCK_SH | LOCK_NB);
    return file;
  }

  // A large file has the kernel start writing back each step once it is written, so the closing
  // fsync finds most of the bytes on their way to disk instead of starting them all itself. The
  // hint's own failure is ignored: the fsync still decides whether the bytes are durable.
  Result<void> write(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (bytes.size() - done > kWritebackStep) {
      KORVEL_TRY(checked(local::write_all(fd, bytes.data() + done, kWritebackStep)));
      sync_file_range(fd, static_cast<off_t>(done), static_cast<off_t>(kWritebackStep), SYNC_FILE_RANGE_WRITE);
      done += kWritebackStep;
    }
    return checked(local::write_all(fd, bytes.data() + done, bytes.size() - done));
  }

  // A write's outcome as the store reports it.
  Result<void> checked(const local::OsResult<void>& written) {
    if (!written) return std::unexpected(store_.os_error(written.error(), path_));
    return {};
  }

  // Once every byte is written: stamps and syncs the file.
  Result<void> seal(int fd) {
    struct timespec now[2];
    clock_gettime(CLOCK_REALTIME, &now[0]);
    now[1] = now[0];
    if (futimens(fd, now) != 0) return std::unexpected(store_.os_error(OsError{"set times", errno}, path_));
    // The bytes are durable before any name can lead to them.
    if (auto s = local::fsync_fd(fd); !s) return std::unexpected(store_.os_error(s.error(), path_));
    if (fstat(fd, &st_) != 0) return std::unexpected(store_.os_error(OsError{"stat", errno}, path_));
    return {};
  }

  // Fills the file; called once, before it is handed out. The bytes go before the sync, which
  // waits for the disk and no longer reads them.
  Result<void> fill(base::Bytes data) {
    KORVEL_ASSIGN_OR_RETURN(Fd file, create());
    KORVEL_TRY(write(file.get(), data.span()));
    data = base::Bytes();
    return seal(file.get());
  }

  Result<PutResult> publish() override {
    if (linked_) return std::unexpected(StoreError::generic(kName, "a prepared put was published twice"));
    const std::string name(path_.file_name());
    if (replace_ == Replace::Always) {
      if (renameat(dir_.get(), tmp_.c_str(), dir_.get(), name.c_str()) != 0) {
        return std::unexpected(store_.os_error(OsError{"rename", errno}, path_));
      }
      linked_ = true;
    } else if (renameat2(dir_.get(), tmp_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      linked_ = true;
    } else if (errno == EEXIST) {
      return std::unexpected(StoreError::already_exists(path_.text(), "create-only put found an object"));
    } else if (errno == EINVAL) {
      // A file system without rename-without-replace: a hard link is just as atomic.
      if (linkat(dir_.get(), tmp_.c_str(), dir_.get(), name.c_str(), 0) != 0) {
        if (errno == EEXIST) {
          return std::unexpected(StoreError::already_exists(path_.text(), "create-only put found an object"));
        }
        return std::unexpected(store_.os_error(OsError{"link", errno}, path_));
      }
    } else {
      return std::unexpected(store_.os_error(OsError{"rename", errno}, path_));
    }
    // The new name is durable only once its directory is. A hint may wait for the next sync of
    // its directory: its bytes already are durable, so a crash leaves the old or the new file.
    if (durability_ == PutDurability::Full) {
      if (auto s = local::fsync_fd(dir_.get()); !s) return std::unexpected(store_.os_error(s.error(), dir_rel_));
    }
    return PutResult{meta_of(path_, st_).e_tag, std::nullopt};
  }

 private:
  LocalFileObjectStore& store_;
  ObjectPath path_;
  std::string dir_rel_;
  Fd dir_;
  std::string tmp_;
  Replace replace_;
  PutDurability durability_;
  struct stat st_ {};
  bool linked_ = false;
  Fd hold_;  // shares the file's open description and its lock
};

Result<std::unique_ptr<LocalFileObjectStore::StagedFile>> LocalFileObjectStore::open_staged(const ObjectPath& path,
                                                                                            Replace replace,
                                                                                            PutDurability durability) {
  if (path.is_root()) return std::unexpected(StoreError::generic(kName, "cannot write an object at the store root"));
  std::string dir_rel = parent_rel(path);
  auto dir = dir_rel == "." ? local::open_beneath(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY)
                            : local::make_dirs_beneath(root_fd_.get(), dir_rel);
  if (!dir) return std::unexpected(os_error(dir.error(), dir_rel));
  return std::make_unique<StagedFile>(*this, path, std::move(dir_rel), std::move(*dir), temp_name(path.file_name()),
                                      replace, durability);
}

Result<std::unique_ptr<LocalFileObjectStore::StagedFile>> LocalFileObjectStore::stage(const ObjectPath& path,
                                                                                      base::Bytes data,
                                                                                      Replace replace,
                                                                                      PutDurability durability) {
  KORVEL_ASSIGN_OR_RETURN(auto staged, open_staged(path, replace, durability));
  KORVEL_TRY(staged->fill(std::move(data)));
  return staged;
}

// A streamed put: the temporary file is written as the bytes arrive, synced and moved into place
// by publish().
class LocalFileObjectStore::StreamedFile final : public StreamedPut {
 public:
  StreamedFile(std::unique_ptr<StagedFile> staged, Fd file, local::BounceBuffers& buffers)
      : staged_(std::move(staged)), file_(std::move(file)),
        appender_(file_.get(), local::direct_write_alignment(file_.get()), buffers) {}
  Result<void> append(std::span<const std::uint8_t> bytes) override {
    return staged_->checked(appender_.append(bytes));
  }
  Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (offset > appender_.size() || bytes.size() > appender_.size() - offset)
      return std::unexpected(StoreError::generic(kName, "a streamed put overwrote bytes it never wrote"));
    return staged_->checked(appender_.overwrite(offset, bytes));
  }
  Result<PutResult> publish() override {
    KORVEL_TRY(staged_->checked(appender_.finish()));
    KORVEL_TRY(staged_->seal(file_.get()));
    file_ = Fd();
    return staged_->publish();
  }

 private:
  std::unique_ptr<StagedFile> staged_;
  Fd file_;
  local::DirectAppender appender_;
};

Result<std::unique_ptr<StreamedPut>> LocalFileObjectStore::begin_streamed_put(const ObjectPath& path,
                                                                              const PutMode& mode) {
  // A conditional put compares and writes under the lock, so it cannot be streamed.
  if (std::holds_alternative<Update>(mode)) return ObjectStore::begin_streamed_put(path, mode);
  const Replace replace = std::holds_alternative<Create>(mode) ? Replace::Never : Replace::Always;
  KORVEL_ASSIGN_OR_RETURN(auto staged, open_staged(path, replace, PutDurability::Full));
  KORVEL_ASSIGN_OR_RETURN(Fd file, staged->create());
  return std::unique_ptr<StreamedPut>(std::make_unique<StreamedFile>(std::move(staged), std::move(file), bounce_buffers_));
}

Result<PutResult> LocalFileObjectStore::write_object(const ObjectPath& path, base::Bytes data, Replace replace) {
  KORVEL_ASSIGN_OR_RETURN(auto staged, stage(path, std::move(data), replace, PutDurability::Full));
  return staged->publish();
}

Result<std::unique_ptr<PreparedPut>> LocalFileObjectStore::prepare_put(const ObjectPath& path, base::Bytes data,
                                                                       const PutMode& mode, PutDurability durability) {
  // A conditional put compares and writes under the lock, so it cannot be split.
  if (std::holds_alternative<Update>(mode)) return ObjectStore::prepare_put(path, std::move(data), mode, durability);
  const Replace replace = std::holds_alternative<Create>(mode) ? Replace::Never : Replace::Always;
  KORVEL_ASSIGN_OR_RETURN(auto staged, stage(path, std::move(data), replace, durability));
  return std::unique_ptr<PreparedPut>(std::move(staged));
}

Result<PutResult> LocalFileObjectStore::conditional_put(const ObjectPath& path, const base::Bytes& data,
                                                        const Update& expected) {
  auto lock = CasLock::acquire(root_fd_.get());
  if (!lock) return std::unexpected(os_error(lock.error(), std::string(kLockRel)));
  std::optional<ObjectMeta> found;
  if (auto meta = head(path)) {
    found = std::move(*meta);
  } else if (!meta.error().is_not_found()) {
    return std::unexpected(meta.error());
  }
  KORVEL_TRY(check_update(expected, found, path));
  // Written and synced before the lock is released.
  return write_object(path, data, Replace::Always);
}

Result<PutResult> LocalFileObjectStore::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  if (std::holds_alternative<Overwrite>(mode)) return write_object(path, std::move(data), Replace::Always);
  if (std::holds_alternative<Create>(mode)) return write_object(path, std::move(data), Replace::Never);
  return conditional_put(path, data, std::get<Update>(mode));
}

Result<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(const ObjectPath& path) {
  if (path.is_root()) return std::unexpected(StoreError::generic(kName, "cannot write an object at the store root"));
  return std::make_unique<BufferedMultipartUpload>(
      kName, path, [this, path](base::Bytes joined) { return write_object(path, std::move(joined), Replace::Always); });
}

Result<std::pair<local::Fd, ObjectMeta>> LocalFileObjectStore::open_object(const ObjectPath& path, int flags) {
  auto file = local::open_beneath(root_fd_.get(), path_rel(path), flags);
  if (!file) {
    if (local::is_missing(file.error().errnum)) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
    return std::unexpected(os_error(file.error(), path));
  }
  struct stat st {};
  if (fstat(file->get(), &st) != 0) return std::unexpected(os_error(OsError{"stat", errno}, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(StoreError::not_found(path.text(), "not a file"));
  return std::pair{std::move(*file), meta_of(path, st)};
}

namespace {

// Objects from this size on are read in pieces of kReadPieceBytes on the compute pool.
constexpr std::size_t kParallelReadBytes = std::size_t{16} << 20;
constexpr std::size_t kReadPieceBytes = std::size_t{4} << 20;

// Reads [range.start, range.end) of the open file into a buffer of its own.
local::OsResult<base::Bytes> read_range(int fd, const ByteRange& range) {
  // Left uninitialised: the read below fills every byte or fails, and zero-filling a table-sized
  // buffer first costs a pass over memory that the read makes anyway.
  const std::size_t size = range.end - range.start;
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  if (size < kParallelReadBytes) {
    if (auto r = local::read_exact_at(fd, buf.get(), size, range.start); !r) return std::unexpected(r.error());
  } else {
    // A large object is read in pieces side by side: a single read spends most of its time
    // faulting in and filling fresh pages one after another.
    const std::size_t pieces = (size + kReadPieceBytes - 1) / kReadPieceBytes;
    std::vector<local::OsResult<void>> reads(pieces);
    base::parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t at = i * kReadPieceBytes;
        reads[i] = local::read_exact_at(fd, buf.get() + at, std::min(kReadPieceBytes, size - at), range.start + at);
      }
    });
    for (auto& r : reads)
      if (!r) return std::unexpected(r.error());
  }
  const std::uint8_t* data = buf.get();
  return base::Bytes::borrow(std::move(buf), data, size);
}

}  // namespace

Result<GetResult> LocalFileObjectStore::get(const ObjectPath& path, const GetOptions& options) {
  KORVEL_ASSIGN_OR_RETURN(auto opened, open_object(path, O_RDONLY | O_NONBLOCK));
  auto& [file, meta] = opened;
  ByteRange range{0, meta.size};
  if (options.range) {
    KORVEL_ASSIGN_OR_RETURN(range, clamp_range(*options.range, meta.size, kName, path));
  }
  auto bytes = read_range(file.get(), range);
  if (!bytes) return std::unexpected(os_error(bytes.error(), path));
  return GetResult{std::move(*bytes), std::move(meta), range};
}

Result<std::vector<base::Bytes>> LocalFileObjectStore::get_ranges(const ObjectPath& path,
                                                                  const std::vector<ByteRange>& ranges) {
  std::vector<base::Bytes> out;
  if (ranges.empty()) return out;
  KORVEL_ASSIGN_OR_RETURN(auto opened, open_object(path, O_RDONLY | O_NONBLOCK));
  const auto& [file, meta] = opened;
  out.reserve(ranges.size());
  for (const ByteRange& asked : ranges) {
    KORVEL_ASSIGN_OR_RETURN(const ByteRange range, clamp_range(asked, meta.size, kName, path));
    auto bytes = read_range(file.get(), range);
    if (!bytes) return std::unexpected(os_error(bytes.error(), path));
    out.push_back(std::move(*bytes));
  }
  return out;
}

Result<ObjectMeta> LocalFileObjectStore::head(const ObjectPath& path) {
  KORVEL_ASSIGN_OR_RETURN(auto opened, open_object(path, O_PATH));
  return std::move(opened.second);
}

Result<std::vector<ObjectMeta>> LocalFileObjectStore::walk(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  auto start = local::open_beneath(root_fd_.get(), path_rel(prefix), O_RDONLY | O_DIRECTORY);
  if (!start) {
    if (local::is_missing(start.error().errnum)) return out;
    return std::unexpected(os_error(start.error(), prefix));
  }
  // Directories still to read: an open descriptor and the location text they stand for.
  std::vector<std::pair<Fd, std::string>> pending;
  pending.emplace_back(std::move(*start), prefix.text());
  while (!pending.empty()) {
    auto [dir_fd, location] = std::move(pending.back());
    pending.pop_back();
    DIR* dir = fdopendir(dir_fd.get());
    if (dir == nullptr) return std::unexpected(os_error(OsError{"read directory", errno}, location));
    dir_fd.release();  // closedir closes it now
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
    while (true) {
      errno = 0;
      dirent* entry = readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(os_error(OsError{"read directory", errno}, location));
        break;
      }
      const std::string_view name(entry->d_name);
      // Temporary files and anything no key could name are not objects.
      if (name == "." || name == ".." || name.find('#') != std::string_view::npos || !is_encoded_path_part(name)) continue;
      std::string child = location.empty() ? std::string(name) : location + "/" + std::string(name);
      if (is_private(child)) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        const int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) pending.emplace_back(Fd(sub), std::move(child));
      } else if (S_ISREG(st.st_mode)) {
        if (auto parsed = ObjectPath::parse(child)) out.push_back(meta_of(*parsed, st));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

std::unique_ptr<ObjectLister> LocalFileObjectStore::list(const ObjectPath& prefix) {
  auto entries = walk(prefix);
  if (!entries) return std::make_unique<FailedLister>(std::move(entries.error()));
  return list_of(std::move(*entries));
}

Result<void> LocalFileObjectStore::delete_object(const ObjectPath& path) {
  if (path.is_root()) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
  const std::string dir_rel = parent_rel(path);
  auto dir = local::open_beneath(root_fd_.get(), dir_rel, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (local::is_missing(dir.error().errnum)) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
    return std::unexpected(os_error(dir.error(), dir_rel));
  }
  const std::string name(path.file_name());
  if (unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (local::is_missing(errno) || errno == EISDIR) {
      return std::unexpected(StoreError::not_found(path.text(), "no such object"));
    }
    return std::unexpected(os_error(OsError{"delete", errno}, path));
  }
  return {};
}

Result<std::size_t> LocalFileObjectStore::remove_interrupted_puts(const ObjectPath& prefix,
                                                                  std::chrono::seconds min_age) {
  auto start = local::open_beneath(root_fd_.get(), path_rel(prefix), O_RDONLY | O_DIRECTORY);
  if (!start) {
    if (local::is_missing(start.error().errnum)) return 0;
    return std::unexpected(os_error(start.error(), prefix));
  }
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  std::size_t removed = 0;
  std::vector<std::pair<Fd, std::string>> pending;
  pending.emplace_back(std::move(*start), prefix.text());
  while (!pending.empty()) {
    auto [dir_fd, location] = std::move(pending.back());
    pending.pop_back();
    DIR* dir = fdopendir(dir_fd.get());
    if (dir == nullptr) return std::unexpected(os_error(OsError{"read directory", errno}, location));
    dir_fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // Only directories and temporary files need a look at their metadata.
      const bool temp = is_temp_name(name);
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && !temp) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        std::string child = location.empty() ? std::string(name) : location + "/" + std::string(name);
        if (!is_encoded_path_part(name) || is_private(child)) continue;
        const int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) pending.emplace_back(Fd(sub), std::move(child));
        continue;
      }
      if (!S_ISREG(st.st_mode) || !temp) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified > cutoff) continue;
      abandoned.emplace_back(name);
    }
    for (const std::string& name : abandoned) {
      Fd file(openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid()) continue;
      // Held until unlinked, so that no put can take it back in between.
      if (held_by_a_put(file.get()) == Held::Yes) continue;
      // The name is random and never reused: if the put published it meanwhile, this name is gone.
      if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++removed;
    }
  }
  return removed;
}

Result<void> LocalFileObjectStore::copy(const ObjectPath& from, const ObjectPath& to) {
  KORVEL_ASSIGN_OR_RETURN(auto got, get(from));
  KORVEL_TRY(write_object(to, got.bytes, Replace::Always));
  return {};
}

}  // namespace korvel::store
