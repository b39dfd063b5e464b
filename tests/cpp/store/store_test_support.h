// Helpers shared by the store tests: scratch directories and short constructors.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/base/bytes.h"
#include "korvel/store/object_store.h"

namespace korvel::store::testing {

// A fresh directory removed again at the end of the test, under `base` when one is given.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = {}) {
    const char* env = std::getenv("KORVEL_TEST_TMP");
    std::filesystem::path root = base;
    if (root.empty()) root = env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "store-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline base::Bytes bytes(std::string_view s) { return base::Bytes::copy_of(s); }
inline ObjectPath path(std::string_view text) { return ObjectPath::from_text(text); }

}  // namespace korvel::store::testing
