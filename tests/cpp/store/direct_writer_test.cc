// Streamed puts of the file store write through direct I/O where the file system has it and
// buffered where it does not: either way the object holds exactly the bytes appended and
// overwritten, and a failed write fails the put as before and leaves no temporary file.
#include "korvel/store/direct_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "korvel/store/local_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

namespace fs = std::filesystem;
using local::BounceBuffers;
using local::DirectAppender;

constexpr std::size_t kBuffer = BounceBuffers::kSize;

// The directories the tests write in: the usual scratch directory (direct I/O where it runs) and a
// memory file system (always buffered).
std::vector<fs::path> scratch_bases() {
  std::vector<fs::path> out{fs::path()};
  if (fs::is_directory("/dev/shm")) out.emplace_back("/dev/shm");
  return out;
}

std::string base_name(const fs::path& base) { return base.empty() ? "scratch directory" : base.string(); }

std::size_t alignment_in(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  const std::size_t a = local::direct_write_alignment(fd);
  close(fd);
  fs::remove(probe);
  return a;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find('#') != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A step of a streamed put: append `size` new bytes, or overwrite `size` bytes at `offset`.
struct Step {
  bool append;
  std::uint64_t offset;
  std::size_t size;
};
Step add(std::size_t size) { return Step{true, 0, size}; }
Step rewrite(std::uint64_t offset, std::size_t size) { return Step{false, offset, size}; }

TEST(DirectWriter, StreamedPutsHoldExactlyTheBytesWritten) {
  for (const fs::path& base : scratch_bases()) {
    TempDir tmp(base);
    const std::size_t block = alignment_in(tmp.path());
    // A memory file system keeps its bytes in memory anyway; elsewhere this machine's disk takes
    // direct writes, so a failing probe would quietly lose the point of the writer.
    EXPECT_EQ(block == 0, !base.empty()) << base_name(base);
    const std::size_t b = block == 0 ? 4096 : block;
    std::vector<Step> many_small;
    for (std::size_t i = 0; i < 60000; ++i) many_small.push_back(add(i % 151));
    many_small.push_back(rewrite(0, 24));
    const struct {
      const char* name;
      std::vector<Step> steps;
    } cases[] = {
        {"nothing", {}},
        {"one byte", {add(1)}},
        {"a block less one", {add(b - 1)}},
        {"a block", {add(b)}},
        {"a block and one", {add(b + 1)}},
        {"a block in odd pieces", {add(7), add(b - 8), add(1)}},
        {"whole buffers and an odd tail", {add(kBuffer + 3), add(2 * kBuffer + 4093), add(12345)}},
        {"exactly two buffers", {add(kBuffer), add(kBuffer)}},
        {"many small appends", many_small},
        {"the first bytes rewritten after megabytes",
         {add(2 * kBuffer + kBuffer / 4 + 5), rewrite(0, 24), rewrite(kBuffer - 3, 10), rewrite(2 * kBuffer - 4, 8),
          rewrite(2 * kBuffer + 100, 50), rewrite(2 * kBuffer + kBuffer / 4 - 1, 6)}},
        {"rewrites between appends",
         {add(kBuffer + 10), rewrite(0, b + 3), rewrite(kBuffer - 1, 11), add(2 * kBuffer), rewrite(1, 2),
          rewrite(kBuffer + 5, 4), add(3)}},
    };
    auto store = *LocalFileObjectStore::open(tmp.path().string());
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + base_name(base));
      const ObjectPath at = path(std::string("acme/wal/") + std::to_string(seed));
      auto put = store->begin_streamed_put(at, Create{});
      ASSERT_TRUE(put.has_value()) << put.error().display();
      std::vector<std::uint8_t> expected;
      for (const Step& s : c.steps) {
        const std::vector<std::uint8_t> piece = random_bytes(s.size, seed++);
        if (s.append) {
          ASSERT_TRUE((*put)->append(piece).has_value());
          expected.insert(expected.end(), piece.begin(), piece.end());
        } else {
          ASSERT_TRUE((*put)->overwrite(s.offset, piece).has_value());
          std::copy(piece.begin(), piece.end(), expected.begin() + static_cast<std::ptrdiff_t>(s.offset));
        }
      }
      EXPECT_FALSE(store->head(at).has_value()) << "visible before it is published";
      ASSERT_TRUE((*put)->publish().has_value());
      // Once synced, its pages are clean and can be dropped: the read below then sees the disk.
      if (const int fd = ::open((tmp.path() / at.text()).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
      auto got = store->get(at);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(got->bytes.size(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got->bytes.data()));
      ++seed;
    }
    // Bytes still in the bounce buffer count as written; bytes past them do not.
    auto put = store->begin_streamed_put(path("acme/wal/short"), Create{});
    ASSERT_TRUE(put.has_value());
    ASSERT_TRUE((*put)->append(random_bytes(kBuffer + 10, 7)).has_value());
    auto beyond = (*put)->overwrite(kBuffer + 5, random_bytes(6, 8));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().display(),
              StoreError::generic(LocalFileObjectStore::kName, "a streamed put overwrote bytes it never wrote").display());
    put->reset();
    EXPECT_TRUE(temporary_files(tmp.path()).empty());
  }
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::vector<std::uint8_t> out(fs::file_size(p));
  std::FILE* f = std::fopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// Whole blocks go direct and the tail buffered; an alignment the file refuses turns the writer
// buffered at the first refused write, the bytes written before it staying as they are.
TEST(DirectWriter, WritesWholeBlocksDirectAndFallsBackWhenRefused) {
  TempDir tmp;
  const std::size_t block = alignment_in(tmp.path());
  if (block == 0) GTEST_SKIP() << "no direct I/O in " << tmp.path();
  BounceBuffers buffers;
  const struct {
    const char* name;
    std::size_t alignment;
    std::size_t size;
    std::uint64_t direct_bytes;
  } cases[] = {
      {"less than a block", block, block - 1, 0},
      {"a block and one", block, block + 1, block},
      {"buffers and a tail", block, 3 * kBuffer + 5 * block + 17, 3 * kBuffer + 5 * block},
      // Half the file's alignment: whole buffers still fit it, the 3 half blocks at the end do not.
      {"refused at the tail", block / 2, kBuffer + 3 * (block / 2), kBuffer},
      {"memory file system", 0, kBuffer + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.path() / "f";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> bytes = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    {
      DirectAppender w(fd, c.alignment, buffers);
      // Appended in pieces that never line up with a block.
      for (std::size_t at = 0; at < bytes.size(); at += 65537) {
        ASSERT_TRUE(w.append(std::span(bytes).subspan(at, std::min<std::size_t>(65537, bytes.size() - at))));
      }
      ASSERT_TRUE(w.finish());
      EXPECT_EQ(w.direct_bytes(), c.direct_bytes);
      EXPECT_EQ(w.size(), bytes.size());
    }
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_DIRECT, 0) << "left in direct mode";
    close(fd);
    EXPECT_EQ(file_bytes(file), bytes);
  }
}

// A write refused midway (here the file size limit) fails the put with the store's write error,
// direct or buffered, streamed or whole (a whole put past the first writeback step included), and
// the dropped put leaves no temporary file.
TEST(DirectWriter, AWriteFailingMidwayFailsThePutAndLeavesNoTemporaryFile) {
  const auto streamed = [](LocalFileObjectStore& store, const ObjectPath& at) -> Result<PutResult> {
    KORVEL_ASSIGN_OR_RETURN(auto put, store.begin_streamed_put(at, Create{}));
    const std::vector<std::uint8_t> piece = random_bytes((1u << 20) + 3, 5);
    for (int i = 0; i < 10; ++i) KORVEL_TRY(put->append(piece));
    return put->publish();
  };
  const auto whole = [](LocalFileObjectStore& store, const ObjectPath& at) -> Result<PutResult> {
    return store.put(at, base::Bytes::from_vector(random_bytes(20u << 20, 6)), Create{});
  };
  const struct {
    const char* name;
    rlim_t limit;
    std::function<Result<PutResult>(LocalFileObjectStore&, const ObjectPath&)> attempt;
  } cases[] = {{"streamed", 6u << 20, streamed}, {"whole, failing after 12 MiB", 12u << 20, whole}};
  for (const fs::path& base : scratch_bases()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + base_name(base));
      TempDir tmp(base);
      auto store = *LocalFileObjectStore::open(tmp.path().string());
      const ObjectPath at = path("acme/wal/9");
      const std::string expected =
          StoreError::generic(LocalFileObjectStore::kName,
                              fmt::format("write {}/{}: {}", store->canonical_root(), at.text(), os_error_text(EFBIG)))
              .display();
      // The limit is the process's, so the put runs in a child; it reports the first failure.
      int pipe_fds[2];
      ASSERT_EQ(pipe(pipe_fds), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        close(pipe_fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{c.limit, c.limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto put = c.attempt(*store, at);  // a failed put has dropped its file by now
        const std::string failure = put ? "no failure" : put.error().display();
        (void)!write(pipe_fds[1], failure.data(), failure.size());
        _exit(0);
      }
      close(pipe_fds[1]);
      std::string reported;
      char buf[512];
      for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
      close(pipe_fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(reported, expected);
      EXPECT_TRUE(temporary_files(tmp.path()).empty());
      EXPECT_FALSE(store->head(at).has_value());
    }
  }
}

}  // namespace
}  // namespace korvel::store::testing
