/*
 * Tests the file-backed store on real scratch directories, checking both the store's answers and
 * the files left on disk. Some tests plant files, symlinks or stale temporaries beside the store's
 * own and then ask what it lists, resolves or removes. The tests of racing writers fork children
 * that share the directory, hold them at a pipe until all can start, and read their verdicts from
 * exit codes. The crash test kills a writer and compares a reopened store with the keys
 * acknowledged through a pipe.
 */
#include "korvel/store/local_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

namespace fs = std::filesystem;

// Creates the .korvel directory first, since conditional puts open their lock file there and fail
// without it; a missing root is created along with it.
std::shared_ptr<LocalFileObjectStore> open_store(const fs::path& dir) {
  fs::create_directories(dir / ".korvel");
  auto store = LocalFileObjectStore::open(dir.string());
  EXPECT_TRUE(store) << store.error().display();
  return *store;
}

std::vector<std::string> listed(ObjectStore& s, const ObjectPath& prefix = ObjectPath()) {
  std::vector<std::string> out;
  auto all = list_all(s, prefix);
  EXPECT_TRUE(all);
  for (const auto& m : *all) out.push_back(m.location.text());
  return out;
}

// Runs `body` in a forked child and returns its pid; the child exits with body's result.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit keeps the child from returning into the test, and from running exit handlers or flushing
  // output buffers copied from the parent.
  if (pid == 0) _exit(body());
  return pid;
}

// Waits for the child and gives its exit status, or -1 when a signal ended it, a value no normal
// exit can produce.
int exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children block on the read end until the parent closes the write end: a start gun.
struct StartGun {
  int fds[2];
  StartGun() { EXPECT_EQ(pipe(fds), 0); }
  void wait_in_child() {
    // The read below ends only when every copy of the write end is closed, including this
    // inherited one. Siblings hold copies until they get here too, so no child starts before the
    // last has arrived.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) > 0) {
    }
  }
  void fire() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(LocalStore, DisplayKeepsTheRootAsWrittenButFilesGoToTheCanonicalRoot) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "data" / ".korvel");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto store = LocalFileObjectStore::open("./data");
  fs::current_path(old_cwd);  // a later chdir must not move the store
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ((*store)->display(), "LocalFileObjectStore(./data)");
  EXPECT_EQ((*store)->debug(), "LocalFileObjectStore { root: \"./data\" }");
  // An Update with no e-tag succeeds on a missing key and still takes the conditional path, which
  // is what creates cas.lock.
  ASSERT_TRUE((*store)->put(path("acme/k"), bytes("v"), Update{}));
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "acme" / "k"));
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / ".korvel" / "cas.lock"));

  auto missing = LocalFileObjectStore::open((tmp.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("Generic LocalFileObjectStore error: cannot resolve"));
}

TEST(LocalStore, ListingsHidePrivateAndForeignFiles) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->put(path("acme/manifest/current.json"), bytes("{}"), Update{}));  // creates cas.lock
  ASSERT_TRUE(store->put(path(".korvel/own"), bytes("x")));
  std::ofstream(tmp.path() / "acme" / "current.json#0123") << "half-written";
  std::ofstream(tmp.path() / "acme" / "bad%zz") << "not a key";
  // If followed, this link would list the same object again as loop/manifest/current.json and add
  // loop to the top-level prefixes.
  fs::create_symlink(tmp.path() / "acme", tmp.path() / "loop");

  EXPECT_EQ(listed(*store), (std::vector<std::string>{"acme/manifest/current.json"}));
  auto top = store->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->common_prefixes.size(), 1u);
  EXPECT_EQ(top->common_prefixes[0].text(), "acme");
  EXPECT_TRUE(top->objects.empty());
}

TEST(LocalStore, ConditionalPutsNeedTheLockDirectoryOtherPutsDoNot) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  fs::remove_all(tmp.path() / ".korvel");
  auto cas = store->put(path("k"), bytes("v"), Update{});
  ASSERT_FALSE(cas);
  EXPECT_TRUE(cas.error().display().starts_with("Generic LocalFileObjectStore error: open ")) << cas.error().display();
  EXPECT_TRUE(store->head(path("k")).error().is_not_found());
  EXPECT_TRUE(store->put(path("k"), bytes("v"), Overwrite{}));
  EXPECT_TRUE(store->put(path("k2"), bytes("v"), Create{}));
}

// A prepared put leaves nothing under its name until it is published, and nothing at all when it
// is dropped; a create-only one finds a taken name only when it is published.
TEST(LocalStore, PreparedPutsAppearOnlyWhenPublished) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // Reads the directory itself, because a store listing hides temporary files and could not show
  // one left behind.
  const auto files_in = [&](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  {
    auto dropped = store->prepare_put(path("ns/a"), bytes("x"), Create{});
    ASSERT_TRUE(dropped) << dropped.error().display();
    EXPECT_TRUE(store->head(path("ns/a")).error().is_not_found());
  }
  EXPECT_TRUE(files_in(tmp.path() / "ns").empty());

  auto created = store->prepare_put(path("ns/a"), bytes("first"), Create{});
  auto hint = store->prepare_put(path("ns/h"), bytes("hint"), Overwrite{}, PutDurability::Content);
  ASSERT_TRUE(created && hint);
  EXPECT_TRUE(listed(*store).empty());
  auto put = (*created)->publish();
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(put->e_tag, store->head(path("ns/a"))->e_tag);
  EXPECT_FALSE((*created)->publish());  // once only
  ASSERT_TRUE((*hint)->publish());

  auto late = store->prepare_put(path("ns/a"), bytes("second"), Create{});
  ASSERT_TRUE(late);
  auto taken = (*late)->publish();
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_already_exists());
  late->reset();
  EXPECT_EQ(store->get(path("ns/a"))->bytes.view(), "first");
  EXPECT_EQ(store->get(path("ns/h"))->bytes.view(), "hint");
  EXPECT_EQ(files_in(tmp.path() / "ns"), (std::set<std::string>{"a", "h"}));
}

// The temporary file of a put is removed only once it is old and no live put holds it: not while
// its put (in this process or another) may still publish it, and not when it only looks like one.
TEST(LocalStore, OnlyTemporaryFilesOfDeadPutsAreRemoved) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // One hour is well past the 600 seconds given to remove_interrupted_puts below, so an aged file
  // that survives was spared for some reason other than its age.
  const auto age = [](const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const auto temp_of = [&](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find('#') != std::string::npos) return e.path();
    return fs::path();
  };
  const fs::path ns = tmp.path() / "ns";
  fs::create_directories(ns / "manifest");
  fs::create_directories(tmp.path() / "other");
  // Both have 16 lowercase hex digits after the #, are old and lie under ns, at different depths.
  const std::vector<fs::path> dead = {ns / "manifest" / "current.json#00000000deadbeef", ns / "t#0123456789abcdef"};
  // Each breaks one condition: young is recent, notes#later has no hex suffix, x has uppercase
  // digits, and the last lies outside the ns prefix.
  const std::vector<fs::path> kept = {ns / "young#0123456789abcdef", ns / "notes#later", ns / "x#0123456789ABCDEF",
                                      tmp.path() / "other" / "t#0123456789abcdef"};
  for (const auto& f : dead) std::ofstream(f) << "partial";
  for (const auto& f : kept) std::ofstream(f) << "partial";
  for (const auto& f : dead) age(f);
  for (std::size_t i = 1; i < kept.size(); ++i) age(kept[i]);

  // A put of this process, prepared and not yet published; and one of a process that waits.
  auto held = store->prepare_put(path("ns/live/a"), bytes("mine"), Create{});
  ASSERT_TRUE(held);
  age(temp_of(ns / "live"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = spawn([&] {
    auto other = store->prepare_put(path("ns/child/b"), bytes("theirs"), Create{});
    if (!other) return 1;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 2;
    pause();
    return 0;
  });
  char c;
  // Blocks until the child has prepared its put, so its temporary file exists before temp_of looks
  // for it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const fs::path childs = temp_of(ns / "child");
  age(childs);

  auto removed = store->remove_interrupted_puts(path("ns"), std::chrono::seconds(600));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, dead.size());
  for (const auto& f : dead) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(childs));
  ASSERT_TRUE((*held)->publish());
  EXPECT_EQ(store->get(path("ns/live/a"))->bytes.view(), "mine");

  // Killed, the other process holds its file no more.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(store->remove_interrupted_puts(path("ns"), std::chrono::seconds(600)), 1u);
  EXPECT_FALSE(fs::exists(childs));
  EXPECT_EQ(listed(*store), (std::vector<std::string>{"ns/live/a"}));
}

// Large puts are written in steps (each handed to writeback as it completes); the object holds
// exactly its bytes at a step's edges and past them.
TEST(LocalStore, LargePutsHoldExactlyTheirBytes) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::uint8_t seed = 1;
  for (const std::size_t size : {8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 16 * kMiB, 19 * kMiB + 5}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    std::minstd_rand gen(seed++);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const ObjectPath at = path("big/" + std::to_string(size));
    ASSERT_TRUE(store->put(at, base::Bytes::copy_of(std::span(data)), Create{}));
    auto got = store->get(at);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(std::ranges::equal(got->bytes.span(), data));
    // A range of a large object, starting and ending inside the pieces it is read in.
    const ByteRange range{3, size - 2};
    // The end of the range is exclusive, so size - 5 bytes come back: 3 are cut from the front and
    // 2 from the back.
    auto part = store->get(at, GetOptions{range});
    ASSERT_TRUE(part) << part.error().display();
    EXPECT_TRUE(std::ranges::equal(part->bytes.span(), std::span(data).subspan(3, size - 5)));
  }
}

TEST(LocalStore, NeverResolvesOutsideItsRoot) {
  TempDir tmp, outside;
  auto store = open_store(tmp.path());
  std::ofstream(outside.path() / "secret") << "s";
  fs::create_symlink(outside.path(), tmp.path() / "escape");
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink("real", tmp.path() / "alias");  // stays inside: allowed

  // The first key names an existing file and the second does not; both must be refused with the
  // same error, so the check cannot rest on the file being there.
  for (const char* key : {"escape/secret", "escape/new"}) {
    SCOPED_TRACE(key);
    auto got = store->get(path(key));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is_not_found());
    EXPECT_TRUE(got.error().display().find("outside the store root") != std::string::npos) << got.error().display();
    EXPECT_FALSE(store->put(path(key), bytes("x")));
  }
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  EXPECT_TRUE(store->put(path("alias/k"), bytes("x")));
  EXPECT_TRUE(fs::exists(tmp.path() / "real" / "k"));
  // Listings do not follow symlinks at all.
  EXPECT_EQ(listed(*store), (std::vector<std::string>{"real/k"}));
}

TEST(LocalStore, CreateOnlyAcrossProcessesHasExactlyOneWinner) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  constexpr int kProcesses = 4;
  for (int round = 0; round < 3; ++round) {
    const ObjectPath key = path("ns/manifest/pointer/p" + std::to_string(round));
    StartGun gun;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      pids.push_back(spawn([&, p] {
        gun.wait_in_child();
        auto r = store->put(key, bytes("process " + std::to_string(p)), Create{});
        // 0 is a win and 1 a proper refusal; 2, any other error, counts as neither, so the totals
        // below would fall short.
        return r ? 0 : r.error().is_already_exists() ? 1 : 2;
      }));
    }
    gun.fire();
    int winners = 0, losers = 0;
    for (pid_t pid : pids) {
      const int code = exit_code(pid);
      winners += code == 0;
      losers += code == 1;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, kProcesses - 1);
  }
}

TEST(LocalStore, ConditionalPutsAcrossProcessesLoseNoUpdates) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  constexpr int kProcesses = 4, kIncrements = 5;
  const ObjectPath key = path("counter");
  ASSERT_TRUE(store->put(key, bytes("0")));
  StartGun gun;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(spawn([&] {
      gun.wait_in_child();
      for (int done = 0; done < kIncrements;) {
        // Each try reads the value and its e-tag together, and the put applies only if that e-tag
        // still stands. A refused try repeats with a fresh read, so every process adds exactly
        // kIncrements: 4 times 5 from 0 gives 20, and a lost update would give less.
        auto got = store->get(key);
        if (!got) return 2;
        const int value = std::stoi(std::string(got->bytes.view()));
        auto put = store->put(key, bytes(std::to_string(value + 1)), Update{got->meta.e_tag, std::nullopt});
        if (put) {
          ++done;
        } else if (!put.error().is_precondition()) {
          return 3;
        }
      }
      return 0;
    }));
  }
  gun.fire();
  for (pid_t pid : pids) EXPECT_EQ(exit_code(pid), 0);
  EXPECT_EQ(std::string(store->get(key)->bytes.view()), std::to_string(kProcesses * kIncrements));
}

// The content depends on the number alone, so a checker can rebuild it from the key. For i = 6 the
// fill is 1 + 47514 % 40000 = 7515 bytes of 'g' after "6:", 7517 in all.
std::string content_of(int i) {
  // Sizes vary so that a torn write would show as a short object.
  const std::size_t size = 1 + static_cast<std::size_t>(i) * 7919 % 40000;
  std::string s = std::to_string(i) + ":";
  s.resize(size + s.size(), static_cast<char>('a' + i % 26));
  return s;
}

// A killed process leaves the kernel's cached pages intact, so this shows that acknowledged puts
// are complete and visible after the writer dies, not that they outlast a power loss.
TEST(LocalStore, AcknowledgedPutsSurviveAKilledWriter) {
  TempDir tmp;
  std::mt19937 rng(12345);
  std::size_t total_acknowledged = 0;
  for (int round = 0; round < 8; ++round) {
    const fs::path dir = tmp.path() / std::to_string(round);
    auto store = open_store(dir);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t pid = spawn([&] {
      close(acks[0]);
      auto child_store = LocalFileObjectStore::open(dir.string());
      if (!child_store) return 2;
      for (int i = 0;; ++i) {
        // Every mode writes through the same path; mix them, and rewrite earlier keys too.
        const int key = i % 3 == 0 ? i / 2 : i;
        // For example, i = 1 creates key 1 and i = 3 overwrites it. Rewrites store the same bytes,
        // so the check after the kill need not know which put came last.
        const PutMode mode = i % 3 == 0 ? PutMode(Overwrite{}) : i % 3 == 1 ? PutMode(Create{}) : PutMode(Update{});
        if (!(*child_store)->put(path("ns/obj/" + std::to_string(key)), bytes(content_of(key)), mode)) continue;
        // Sent only after the put has returned, so a key in the pipe is one the store confirmed. A
        // write this small to a pipe is atomic, so the kill cannot leave half a key.
        if (write(acks[1], &key, sizeof key) != sizeof key) return 3;
      }
    });
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the pipe.
    close(acks[1]);
    // Waits 2 to 40 ms so that the kill lands at different points of the write loop; the fixed
    // seed gives the same delays on each run.
    usleep(std::uniform_int_distribution<useconds_t>(2000, 40000)(rng));
    kill(pid, SIGKILL);
    EXPECT_EQ(exit_code(pid), -1);
    std::set<int> acknowledged;
    int key = 0;
    while (read(acks[0], &key, sizeof key) == sizeof key) acknowledged.insert(key);
    close(acks[0]);
    total_acknowledged += acknowledged.size();

    auto reopened = open_store(dir);
    for (int k : acknowledged) {
      auto got = reopened->get(path("ns/obj/" + std::to_string(k)));
      ASSERT_TRUE(got) << "acknowledged object " << k << " lost: " << got.error().display();
      EXPECT_EQ(got->bytes.view(), content_of(k));
    }
    // Whatever is visible under a final name is complete, acknowledged or not.
    auto visible = list_all(*reopened, path("ns/obj"));
    ASSERT_TRUE(visible);
    // May include a key whose put finished but whose acknowledgement was cut off by the kill, so
    // content is checked here and not membership in the acknowledged set.
    for (const auto& m : *visible) {
      const int k = std::stoi(std::string(m.location.file_name()));
      EXPECT_EQ(reopened->get(m.location)->bytes.view(), content_of(k)) << m.location.text();
    }
  }
  EXPECT_GT(total_acknowledged, 0u);  // the writer got far enough to be interrupted mid-put
}

}  // namespace
}  // namespace korvel::store::testing
