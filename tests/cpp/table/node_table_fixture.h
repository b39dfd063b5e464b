// Small builders shared by the node table tests.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/write_records.h"
#include "korvel/table/node_columns.h"

namespace korvel::table::testing {

// Writes n big-endian into the last eight bytes, so ids compare bytewise in the order of n; 258
// ends in the bytes 1 and 2.
inline core::NodeId node_id(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return core::NodeId::from_bytes(b);
}

// An lsn of 0 means none was given and becomes n + 1, so row 0 gets lsn 1.
inline MemtableNodeRow live_row(std::uint64_t n, core::PropertyMap properties, std::vector<std::uint32_t> labels = {},
                                std::uint64_t lsn = 0, std::uint64_t schema_version = 1) {
  core::NodeWriteRecord record{std::move(properties), schema_version, std::move(labels)};
  auto json = record.to_json();
  EXPECT_TRUE(json.has_value());
  return MemtableNodeRow{node_id(n), lsn == 0 ? n + 1 : lsn, std::move(*json)};
}

// A live row with a `dim`-float vector and a name: wide enough to fill row groups by bytes.
inline MemtableNodeRow wide_row(std::uint64_t n, std::size_t dim) {
  std::vector<float> vec(dim);
  std::iota(vec.begin(), vec.end(), static_cast<float>(n));
  return live_row(n, {{"vec", core::PropertyValue::vec(std::move(vec))},
                      {"name", core::PropertyValue::str("n" + std::to_string(n))}});
}

// The missing record is what marks the row as deleted. The lsn is used as given, even 0.
inline MemtableNodeRow tombstone_row(std::uint64_t n, std::uint64_t lsn) {
  return MemtableNodeRow{node_id(n), lsn, std::nullopt};
}

inline core::PropertyDefRepr prop(std::string name, core::DataType type) {
  return core::PropertyDefRepr{std::move(name), type, true, false, false};
}

inline core::DataType t(core::DataTypeKind kind) { return core::DataType::of(kind); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value must be copied before the change, since setenv and unsetenv can invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::table::testing
