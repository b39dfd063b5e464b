// What a power loss in the middle of a commit on a local directory can leave behind. The test
// records the file-system calls that decide durability (fsync, and the renames and links that give
// a synced temporary file its name) while one commit runs, then checks the order they came in and
// reopens the namespace from every state a crash could leave after each prefix of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/store/local_store.h"
#include "session_fixture.h"

namespace {

struct FsEvent {
  enum Kind { Sync, Link } kind;
  std::string path;  // the synced file or directory; the new name of a link
  std::string from;  // the temporary file a link gave its name
  std::string bytes;  // what the new name holds
};

std::mutex g_mu;
bool g_tracing = false;
std::vector<FsEvent> g_events;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
  if (fd == AT_FDCWD) return std::filesystem::current_path().string();
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool tracing() {
  std::lock_guard lock(g_mu);
  return g_tracing;
}

void record(FsEvent e) {
  std::lock_guard lock(g_mu);
  if (g_tracing) g_events.push_back(std::move(e));
}

// A name given to a temporary file: recorded with the file's bytes once the call succeeded.
template <class Call>
int traced_link(int from_dir, const char* from, int to_dir, const char* to, Call call) {
  const bool on = tracing();
  const std::string from_path = on ? fd_path(from_dir) + "/" + from : std::string();
  const std::string bytes = on ? read_file(from_path) : std::string();
  const int rc = call();
  if (rc == 0 && on) record({FsEvent::Link, fd_path(to_dir) + "/" + to, from_path, bytes});
  return rc;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (tracing()) record({FsEvent::Sync, fd_path(fd), {}, {}});
  return next(fd);
}
extern "C" int renameat(int a, const char* from, int b, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return traced_link(a, from, b, to, [&] { return next(a, from, b, to); });
}
extern "C" int renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return traced_link(a, from, b, to, [&] { return next(a, from, b, to, flags); });
}
extern "C" int linkat(int a, const char* from, int b, const char* to, int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return traced_link(a, from, b, to, [&] { return next(a, from, b, to, flags); });
}

namespace korvel::storage {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // path relative to the root -> bytes

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

Files files_under(const fs::path& root) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path().string());
  }
  return out;
}

// Position of the first event at or after `from` syncing `path`, or npos.
std::size_t synced_at(const std::vector<FsEvent>& events, const std::string& path, std::size_t from,
                      std::size_t end) {
  for (std::size_t i = from; i < end; ++i)
    if (events[i].kind == FsEvent::Sync && events[i].path == path) return i;
  return std::string::npos;
}

// The files after a crash once the first `cut` events happened: those from before the commit, and
// each name the commit gave whose directory was synced after it (or, with `every_link`, each name
// given, as a crash of the process alone leaves them). A name whose file was never synced would
// hold nothing.
Files crash_state(const Files& before, const std::vector<FsEvent>& events, std::size_t cut, bool every_link,
                  const std::string& root) {
  Files out = before;
  for (std::size_t i = 0; i < cut; ++i) {
    const FsEvent& e = events[i];
    if (e.kind != FsEvent::Link) continue;
    if (!every_link && synced_at(events, parent_of(e.path), i + 1, cut) == std::string::npos) continue;
    const bool content_synced = synced_at(events, e.from, 0, i) != std::string::npos;
    out[fs::relative(e.path, root).string()] = content_synced ? e.bytes : std::string();
  }
  return out;
}

core::NodeId node(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = static_cast<std::uint8_t>(n);
  b[0] = 1;
  return core::NodeId::from_bytes(b);
}

NamespaceContext local_namespace(const fs::path& root) {
  auto s = store::LocalFileObjectStore::open(root.string());
  EXPECT_TRUE(s.has_value());
  return NamespaceContext{store::NamespacePaths("", "dur"), *s};
}

void commit_rows(WriterSession& s, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t n = first; n < first + count; ++n) ASSERT_TRUE(s.stage_node_upsert(node(n), "N", {}));
  auto c = s.commit_batch();
  ASSERT_TRUE(c && *c) << (c ? "" : c.error().display());
}

TEST(CommitDurability, EveryCrashStateRecoversWhatWasAcknowledged) {
  const char* base = std::getenv("KORVEL_TEST_TMP");
  const fs::path work = fs::path(base ? base : fs::temp_directory_path().string()) /
                        ("commit-durability-" + std::to_string(getpid()));
  const fs::path root = work / "live";
  fs::remove_all(work);
  fs::create_directories(root / ".korvel");
  const std::string root_text = fs::canonical(root).string();

  auto opened = WriterSession::open(local_namespace(root));
  ASSERT_TRUE(opened) << opened.error().display();
  std::optional<WriterSession> session(std::move(*opened));
  commit_rows(*session, 0, 2);
  commit_rows(*session, 2, 2);
  const Files before = files_under(root);
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
    g_tracing = true;
  }
  commit_rows(*session, 4, 3);  // acknowledged once it returns
  std::vector<FsEvent> events;
  {
    std::lock_guard lock(g_mu);
    g_tracing = false;
    events = std::move(g_events);
  }
  session.reset();

  // The order: every name leads to synced bytes; the pointer is named only after the segment and
  // the body are durable under theirs; and the pointer's name is durable before the commit returns.
  std::size_t pointer_link = std::string::npos;
  std::vector<std::size_t> before_pointer;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const FsEvent& e = events[i];
    if (e.kind != FsEvent::Link) continue;
    EXPECT_NE(synced_at(events, e.from, 0, i), std::string::npos) << "named before its bytes were synced: " << e.path;
    if (e.path.find("/manifest/pointer/") != std::string::npos) {
      pointer_link = i;
    } else if (e.path.find("/wal/") != std::string::npos || e.path.find("/manifest/v") != std::string::npos) {
      before_pointer.push_back(i);
    }
  }
  ASSERT_NE(pointer_link, std::string::npos);
  ASSERT_EQ(before_pointer.size(), 2u);  // the segment and the body
  for (std::size_t i : before_pointer) {
    EXPECT_LT(synced_at(events, parent_of(events[i].path), i + 1, events.size()), pointer_link) << events[i].path;
  }
  EXPECT_NE(synced_at(events, parent_of(events[pointer_link].path), pointer_link + 1, events.size()),
            std::string::npos);

  // Every crash state opens, with the earlier commits whole and the last one whole or absent;
  // once every event happened the last one is there even if only synced names survived.
  for (std::size_t cut = 0; cut <= events.size(); ++cut) {
    for (const bool every_link : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "after " << cut << " of " << events.size() << " events"
                                      << (every_link ? ", every name kept" : ", synced names only"));
      const fs::path copy = work / "crash";
      fs::remove_all(copy);
      for (const auto& [rel, bytes] : crash_state(before, events, cut, every_link, root_text)) {
        fs::create_directories((copy / rel).parent_path());
        std::ofstream(copy / rel, std::ios::binary) << bytes;
      }
      fs::create_directories(copy / ".korvel");
      auto reopened = WriterSession::open(local_namespace(copy));
      ASSERT_TRUE(reopened) << reopened.error().display();
      const std::size_t rows = reopened->memtable().entry_count();
      if (cut == events.size()) {
        EXPECT_EQ(rows, 7u);
      } else {
        EXPECT_TRUE(rows == 4u || rows == 7u) << rows;
      }
    }
  }
  fs::remove_all(work);
}

}  // namespace
}  // namespace korvel::storage
