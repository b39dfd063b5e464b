// One test suite run against every object store: each backend instantiates it with a factory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "korvel/store/object_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {

struct StoreFactory {
  std::string name;
  // Opens a fresh, empty store; `scratch` is an empty directory the store may use.
  std::function<std::shared_ptr<ObjectStore>(const std::filesystem::path& scratch)> open;
  friend void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }
};

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { store_ = GetParam().open(scratch_.path()); }
  ObjectStore& store() { return *store_; }

  TempDir scratch_;
  std::shared_ptr<ObjectStore> store_;
};

inline std::string factory_name(const ::testing::TestParamInfo<StoreFactory>& info) { return info.param.name; }

}  // namespace korvel::store::testing
