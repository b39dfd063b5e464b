/*
 * Runs walk_vault over real directory trees and checks which notes come back, with what content,
 * and how many entries were skipped for which reason. A test builds its tree under root_, or
 * beside it in dir_ for things outside the vault, and then walks it. Most tests go through
 * walk_sorted(), which clears skipped_, reports a walk error as a test failure and sorts by path,
 * so that results can be compared by index. The tests that expect an error call walk_vault
 * directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/vault/vault_walk.h"

namespace korvel::vault {
namespace {

namespace fs = std::filesystem;

// A scratch directory of its own for each test, removed afterwards.
class VaultDir : public ::testing::Test {
 protected:
  // The vault sits one level below the scratch directory, so a test can place files outside the
  // vault that TearDown still removes.
  void SetUp() override {
    const char* base = std::getenv("KORVEL_TEST_TMP");
    fs::path parent = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and dir_ is taken from it only after the call.
    std::string templ = (parent / "vault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = (dir_ / "vault").string();
    fs::create_directories(root_);
  }
  // The error_code overload reports a failed removal through ec, which is ignored, so leftovers
  // don't fail a test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Missing parent directories are made first. Binary mode keeps line endings as given, and the
  // temporary stream is closed at the end of its statement, so the file is complete before a walk.
  void write(const fs::path& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Directory order is unspecified, hence the sort. It compares bytes: '.' comes before '/', and
  // upper case before '_' and lower case. EXPECT doesn't stop on a failed walk, so the caller then
  // gets whatever was collected.
  std::vector<VaultFile> walk_sorted() {
    std::vector<VaultFile> out;
    skipped_ = {};
    auto ok = walk_vault(root_, root_, out, skipped_);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().display());
    std::sort(out.begin(), out.end(), [](const VaultFile& a, const VaultFile& b) { return a.rel_path_ < b.rel_path_; });
    return out;
  }

  static std::vector<std::string> paths(const std::vector<VaultFile>& files) {
    std::vector<std::string> out;
    for (const VaultFile& f : files) out.push_back(f.rel_path_);
    return out;
  }

  fs::path dir_;
  std::string root_;
  WalkSkips skipped_;
};

TEST_F(VaultDir, EmptyVaultYieldsNothing) { EXPECT_TRUE(walk_sorted().empty()); }

TEST_F(VaultDir, KeepsNotesByExtensionAndSkipsHiddenAndTemplateDirectories) {
  // The pairs mark the borders of the rule: ".hidden.md" is kept but ".md" is not, "Notes.MD"
  // fails on case, "_templates.md" is a note while the directory "_templates" is skipped, and
  // "_Templates" is walked.
  for (const char* name : {"Inbox.md", "a.tar.md", "..md", ".hidden.md", "_templates.md", "long.markdown",
                           "Notes.MD", "Up.Markdown", "a.txt", "README", ".md", "sub/inner/Note.md",
                           ".git/x.md", ".obsidian/y.md", "deep/_templates/t.md", "_Templates/u.md",
                           "templates/v.md", "folder.md/inside.md", "a\\b.md"}) {
    write(name, std::string("text of ") + name);
  }
  const auto files = walk_sorted();
  // "a\\b.md" is one file name with a backslash in it, and is reported as "a/b.md".
  EXPECT_EQ(paths(files), (std::vector<std::string>{"..md", ".hidden.md", "Inbox.md", "_Templates/u.md",
                                                    "_templates.md", "a.tar.md", "a/b.md", "folder.md/inside.md",
                                                    "long.markdown", "sub/inner/Note.md", "templates/v.md"}));
  EXPECT_EQ(files[2].content_, "text of Inbox.md");
}

TEST_F(VaultDir, ContentIsKeptByteForByte) {
  const std::string crlf = "---\r\ntitle: A\r\n---\r\nline one\r\nline two\r\n";
  write("crlf.md", crlf);
  write("bom.md", "\xEF\xBB\xBFtext");
  const auto files = walk_sorted();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content_, "\xEF\xBB\xBFtext");
  EXPECT_EQ(files[1].content_, crlf);
}

TEST_F(VaultDir, FollowsLinksInsideTheRootOnlyAndEndsOnCycles) {
  write("real/Inside.md", "inside");
  write("self.md", "note");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "Far.md") << "far";
  std::ofstream(dir_ / "vault2.md") << "beside";
  // "linked" and "real" are the same directory, yet both are walked: being met before doesn't
  // exclude a directory, being its own ancestor does.
  fs::create_directory_symlink(fs::path(root_) / "real", fs::path(root_) / "linked");
  fs::create_directory_symlink(dir_ / "outside", fs::path(root_) / "out");
  fs::create_symlink(fs::path(root_) / "self.md", fs::path(root_) / "alias.md");
  fs::create_symlink(dir_ / "outside" / "Far.md", fs::path(root_) / "far.md");
  // A sibling whose name starts with the root's: outside all the same.
  fs::create_symlink(dir_ / "vault2.md", fs::path(root_) / "beside.md");
  // A relative link resolves from the directory that holds it: from real, two steps up is dir_, so
  // this reaches outside/Far.md.
  fs::create_symlink("../../outside/Far.md", fs::path(root_) / "real" / "up.md");
  // A cycle: real/back leads to the root again, and real/loop to real itself.
  fs::create_directory_symlink(fs::path(root_), fs::path(root_) / "real" / "back");
  fs::create_directory_symlink(fs::path(root_) / "real", fs::path(root_) / "real" / "loop");
  const auto files = walk_sorted();
  // Through "linked" the tree is entered once more under the link's name; its own links back to
  // an ancestor are not followed, so the walk ends.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"alias.md", "linked/Inside.md", "real/Inside.md", "self.md"}));
  // alias.md carries its target's content under its own name, though self.md is returned as well.
  EXPECT_EQ(files[0].content_, "note");
  // out, far.md, beside.md, and real/up.md met twice (through real and through linked).
  EXPECT_EQ(skipped_, (WalkSkips{.outside_vault_ = 5}));
}

TEST_F(VaultDir, SkipsAFifoNamedLikeANoteWithoutOpeningIt) {
  write("ok.md", "fine");
  ASSERT_EQ(::mkfifo((fs::path(root_) / "x.md").c_str(), 0600), 0);
  // The link is counted like the FIFO itself, so the file type that matters is that of the link's
  // target.
  fs::create_symlink(fs::path(root_) / "x.md", fs::path(root_) / "y.md");
  ASSERT_EQ(::mkfifo((fs::path(root_) / "pipe").c_str(), 0600), 0);  // not a note name: not counted
  // Opening the FIFO for reading would block this test forever.
  EXPECT_EQ(paths(walk_sorted()), (std::vector<std::string>{"ok.md"}));
  EXPECT_EQ(skipped_, (WalkSkips{.not_regular_ = 2}));
}

TEST_F(VaultDir, NotesThatCannotBeReadAreSkippedAndCounted) {
  write("good.md", "fine");
  fs::create_symlink(fs::path(root_) / "missing", fs::path(root_) / "gone.md");
  // A link to itself can't be resolved and counts as unreadable, just like the dangling gone.md.
  fs::create_symlink(fs::path(root_) / "loop.md", fs::path(root_) / "loop.md");
  fs::create_symlink(fs::path(root_) / "missing", fs::path(root_) / "gone.txt");  // not a note: not counted
  // Root ignores permission bits, so these two cases would be readable there and are left out.
  if (::geteuid() != 0) {
    write("locked.md", "x");
    write("private/p.md", "p");
    fs::permissions(fs::path(root_) / "locked.md", fs::perms::none);
    fs::permissions(fs::path(root_) / "private", fs::perms::none);
  }
  const auto files = walk_sorted();
  // TearDown can't empty "private" without these rights. locked.md needs no such step, since
  // deleting a file depends on its directory's permissions.
  if (::geteuid() != 0) fs::permissions(fs::path(root_) / "private", fs::perms::owner_all);
  EXPECT_EQ(paths(files), (std::vector<std::string>{"good.md"}));
  // Four are gone.md, loop.md, locked.md and the directory "private", which counts once for
  // itself; root sees just the first two.
  EXPECT_EQ(skipped_, (WalkSkips{.unreadable_ = ::geteuid() != 0 ? 4u : 2u}));
}

TEST_F(VaultDir, NotesOverTheSizeLimitAreNeverRead) {
  // The limit is inclusive: exactly kMaxNoteBytes is still read, one byte more is not.
  write("limit.md", std::string(kMaxNoteBytes, 'a'));
  // Over the limit, and not UTF-8 either: never read, so never an error.
  write("over.md", std::string(kMaxNoteBytes + 1, '\xff'));
  const auto files = walk_sorted();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"limit.md"}));
  EXPECT_EQ(skipped_, (WalkSkips{.too_large_ = 1}));
}

TEST_F(VaultDir, ANoteDeeperThanThePathLimitIsRead) {
  // Made relative to each open directory: the full path passes PATH_MAX.
  const std::string name(200, 'd');
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rel;
  // The next directory is opened before the current one is closed, so one descriptor moves down
  // the tree. 25 levels of 200 characters plus a slash give 5025 bytes.
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel += name + "/";
  }
  const int file = ::openat(fd, "deep.md", O_WRONLY | O_CREAT, 0600);
  ::close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  // Guards the test's premise: with a shorter path it would pass without testing anything.
  ASSERT_GT(root_.size() + rel.size(), std::size_t{PATH_MAX});
  const auto files = walk_sorted();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel_path_, rel + "deep.md");
  EXPECT_EQ(files[0].content_, "deep");
  EXPECT_EQ(skipped_, WalkSkips{});

  // Removed the same way, bottom up: a removal by full paths would fail on them.
  std::vector<int> fds{::open(root_.c_str(), O_RDONLY | O_DIRECTORY)};
  // fds[i] is the directory at depth i and stays open, so the loop below can remove its child by a
  // short name.
  for (int depth = 0; depth < 25; ++depth) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  ::unlinkat(fds.back(), "deep.md", 0);
  // AT_REMOVEDIR takes empty directories only, so the deepest goes first. The loop stops above
  // index 0, leaving the root to TearDown.
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST_F(VaultDir, ANoteThatIsNotUtf8FailsTheWalkNamingTheFullPath) {
  write("good.md", "fine");
  // 0xC3 opens a two-byte sequence, but 0x28 is '(' and no continuation byte. Unlike an unreadable
  // note, this one ends the walk with an error.
  write("sub/bad.md", std::string("ok \xC3\x28 not utf-8"));
  std::vector<VaultFile> out;
  WalkSkips skipped;
  auto r = walk_vault(root_, root_, out, skipped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultError::Kind::Reading);
  EXPECT_EQ(r.error().display(), "reading " + root_ + "/sub/bad.md: stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().cause(), "stream did not contain valid UTF-8");
}

TEST_F(VaultDir, AMissingOrNonDirectoryRootIsAnIoError) {
  write("file.md", "x");
  // A regular file as root gives the same error kind as a missing path, not an empty result.
  for (const std::string& path : {root_ + "/nope", root_ + "/file.md"}) {
    std::vector<VaultFile> out;
    WalkSkips skipped;
    auto r = walk_vault(path, path, out, skipped);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Io);
    EXPECT_FALSE(r.error().display().empty());
  }
}

}  // namespace
}  // namespace korvel::vault
