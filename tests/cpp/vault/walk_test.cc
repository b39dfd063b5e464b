#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  void SetUp() override {
    const char* base = std::getenv("KORVEL_TEST_TMP");
    fs::path parent = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string templ = (parent / "vault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    root_ = (dir_ / "vault").string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const fs::path& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::vector<VaultFile> walk_sorted() {
    std::vector<VaultFile> out;
    auto ok = walk_vault(root_, root_, out);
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
};

TEST_F(VaultDir, EmptyVaultYieldsNothing) { EXPECT_TRUE(walk_sorted().empty()); }

TEST_F(VaultDir, KeepsNotesByExtensionAndSkipsHiddenAndTemplateDirectories) {
  for (const char* name : {"Inbox.md", "a.tar.md", "..md", ".hidden.md", "_templates.md", "long.markdown",
                           "Notes.MD", "Up.Markdown", "a.txt", "README", ".md", "sub/inner/Note.md",
                           ".git/x.md", ".obsidian/y.md", "deep/_templates/t.md", "_Templates/u.md",
                           "templates/v.md", "folder.md/inside.md", "a\\b.md"}) {
    write(name, std::string("text of ") + name);
  }
  const auto files = walk_sorted();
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

TEST_F(VaultDir, FollowsLinksInsideAndOutsideTheRootAndEndsOnCycles) {
  write("real/Inside.md", "inside");
  write("self.md", "note");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "Far.md") << "far";
  fs::create_directory_symlink(fs::path(root_) / "real", fs::path(root_) / "linked");
  fs::create_directory_symlink(dir_ / "outside", fs::path(root_) / "out");
  fs::create_symlink(fs::path(root_) / "self.md", fs::path(root_) / "alias.md");
  // A cycle: real/back leads to the root again, and real/loop to real itself.
  fs::create_directory_symlink(fs::path(root_), fs::path(root_) / "real" / "back");
  fs::create_directory_symlink(fs::path(root_) / "real", fs::path(root_) / "real" / "loop");
  const auto files = walk_sorted();
  // Through "linked" the tree is entered once more under the link's name; its own links back to
  // an ancestor are not followed, so the walk ends.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"alias.md", "linked/Inside.md", "out/Far.md", "real/Inside.md",
                                                    "self.md"}));
  EXPECT_EQ(files[0].content_, "note");
}

TEST_F(VaultDir, SkipsAFifoNamedLikeANoteWithoutOpeningIt) {
  write("ok.md", "fine");
  ASSERT_EQ(::mkfifo((fs::path(root_) / "x.md").c_str(), 0600), 0);
  // Opening the FIFO for reading would block this test forever.
  EXPECT_EQ(paths(walk_sorted()), (std::vector<std::string>{"ok.md"}));
}

TEST_F(VaultDir, UnreadableNotesFailTheWalkNamingTheFullPath) {
  write("good.md", "fine");
  write("sub/bad.md", std::string("ok \xC3\x28 not utf-8"));
  std::vector<VaultFile> out;
  auto r = walk_vault(root_, root_, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultError::Kind::Reading);
  EXPECT_EQ(r.error().display(), "reading " + root_ + "/sub/bad.md: stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().cause(), "stream did not contain valid UTF-8");

  fs::remove(fs::path(root_) / "sub" / "bad.md");
  fs::create_symlink(fs::path(root_) / "missing", fs::path(root_) / "gone.md");
  out.clear();
  r = walk_vault(root_, root_, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "reading " + root_ + "/gone.md: No such file or directory");

  // A link to itself and a file the process may not read name themselves and the OS error.
  fs::remove(fs::path(root_) / "gone.md");
  fs::create_symlink(fs::path(root_) / "loop.md", fs::path(root_) / "loop.md");
  out.clear();
  r = walk_vault(root_, root_, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "reading " + root_ + "/loop.md: Too many levels of symbolic links");
  fs::remove(fs::path(root_) / "loop.md");
  if (::geteuid() != 0) {
    write("locked.md", "x");
    fs::permissions(fs::path(root_) / "locked.md", fs::perms::none);
    out.clear();
    r = walk_vault(root_, root_, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "reading " + root_ + "/locked.md: Permission denied");
  }
}

TEST_F(VaultDir, AMissingOrNonDirectoryRootIsAnIoError) {
  write("file.md", "x");
  for (const std::string& path : {root_ + "/nope", root_ + "/file.md"}) {
    std::vector<VaultFile> out;
    auto r = walk_vault(path, path, out);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Io);
    EXPECT_FALSE(r.error().display().empty());
  }
}

}  // namespace
}  // namespace korvel::vault
