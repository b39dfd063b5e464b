// The object-store conformance suite against each cloud store, on its local emulator.
#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "store_conformance.h"

namespace korvel::store::testing {
namespace {

StoreFactory emulated(const std::string& name) {
  return StoreFactory{name, [name](const std::filesystem::path&) -> std::shared_ptr<ObjectStore> {
                        auto store = open_emulated_store(name, fresh_bucket_name());
                        if (!store) report_missing_emulator(name);  // the test body does not run then
                        return store;
                      }};
}

INSTANTIATE_TEST_SUITE_P(Cloud, StoreConformance, ::testing::Values(emulated("s3"), emulated("gcs"), emulated("azure")),
                         factory_name);

}  // namespace
}  // namespace korvel::store::testing
