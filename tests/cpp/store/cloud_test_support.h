// The cloud emulators the store tests run against: started once per test binary through
// scripts/emulators.py on free loopback ports, on first use, and stopped at the end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/object_store.h"

namespace korvel::store::testing {

class CloudEmulators {
 public:
  // The process-wide instance; starts the servers the first time it is asked for.
  static CloudEmulators& get();
  // The endpoint of "s3", "gcs" or "azure", or nullopt when that server is not installed.
  std::optional<std::string> endpoint(const std::string& name) const;
  void stop();
  ~CloudEmulators();

 private:
  CloudEmulators();
  std::map<std::string, std::string> endpoints_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// Skips the running test when the emulator is not installed; fails it instead under CI (the CI
// variable set), where scripts/setup installs every emulator and a skip would hide a gap.
void report_missing_emulator(const std::string& name);

// An environment lookup over a fixed map, for building store configurations in tests.
cloud::EnvLookup env_of(std::map<std::string, std::string> vars);

// A unique bucket or container name for one test.
std::string fresh_bucket_name();

// Creates the bucket (s3, gcs) or container (azure) on the emulator and opens a store on it, or
// returns nullptr when the emulator is not available. `page_size` keeps listings short so that
// tests cross page boundaries.
std::shared_ptr<ObjectStore> open_emulated_store(const std::string& name, const std::string& bucket, int page_size = 2);

}  // namespace korvel::store::testing
