// A writer session opened over a namespace prepared by the test.
#pragma once

#include <cstdlib>

#include "korvel/storage/writer_session.h"
#include "writer_test_support.h"

namespace korvel::storage::testing {

// The members initialise in declaration order: ns is made from store and build from ns, so
// reordering them would read an object not yet constructed.
struct SessionFixture {
  std::shared_ptr<KeyedFaultStore> store = std::make_shared<KeyedFaultStore>();
  NamespaceContext ns = memory_namespace(store);
  NamespaceBuilder build{ns};

  WriterSession open() const {
    auto s = WriterSession::open(ns);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return std::move(*s);
  }
  core::StorageError open_error() const {
    auto s = WriterSession::open(ns);
    EXPECT_FALSE(s.has_value());
    return s ? core::StorageError::invariant("opened") : s.error();
  }
};

inline void stage_nodes(WriterSession& s, int n, std::uint8_t first_id = 1) {
  for (int i = 0; i < n; ++i) {
    auto lsn = s.stage_node_upsert(id_first(static_cast<std::uint8_t>(first_id + i)), "Person", {});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may be invalidated by the setenv or
    // unsetenv below. It stays empty when the variable was not set, and the destructor then unsets
    // it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the string passed in must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::storage::testing
