#include "cloud_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "korvel/store/cloud/http_client.h"
#include "korvel/base/base64.h"
#include "korvel/store/cloud/azure_shared_key.h"
#include "korvel/store/cloud/azure_store.h"
#include "korvel/store/cloud/gcs_store.h"
#include "korvel/store/cloud/s3_store.h"

extern char** environ;

namespace korvel::store::testing {
namespace {

// Reads lines from `fd` until "ready" or the deadline.
std::vector<std::string> read_until_ready(int fd, std::chrono::seconds limit) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (lines.back() == "ready") return lines;
    }
  }
  return lines;
}

std::string http_date_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool create_bucket(const std::string& name, const std::string& endpoint, const std::string& bucket) {
  cloud::HttpClient http(cloud::HttpOptions{});
  cloud::HttpRequest req;
  if (name == "s3") {
    req = {"PUT", endpoint + "/" + bucket, {}, {}};
  } else if (name == "gcs") {
    req = {"POST", endpoint + "/storage/v1/b?project=test", {{"content-type", "application/json"}},
           base::Bytes::copy_of("{\"name\":\"" + bucket + "\"}")};
  } else if (name == "azure") {
    // endpoint is http://host:port/<account>
    const std::string account = endpoint.substr(endpoint.rfind('/') + 1);
    const std::string path = endpoint.substr(endpoint.find('/', endpoint.find("//") + 2)) + "/" + bucket;
    req = {"PUT", endpoint + "/" + bucket + "?restype=container",
           {{"x-ms-date", http_date_now()}, {"x-ms-version", "2021-12-02"}}, {}};
    cloud::SharedKeyRequest signing{"PUT", path, {{"restype", "container"}}, &req.headers, 0};
    const auto key = *base::base64_decode(cloud::kEmulatorAccountKey);
    req.headers.emplace_back("authorization", cloud::shared_key_authorization(signing, account, key));
  } else {
    return false;
  }
  auto r = http.send(req);
  return r && r->status / 100 == 2;
}

}  // namespace

CloudEmulators& CloudEmulators::get() {
  static CloudEmulators* instance = new CloudEmulators();
  return *instance;
}

CloudEmulators::CloudEmulators() {
  if (const char* off = std::getenv("KORVEL_CLOUD_EMULATORS"); off && std::string(off) == "off") return;
  const std::string python = std::string(KORVEL_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/scripts/emulators.py";
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const char* argv[] = {python.c_str(), script.c_str(), "serve", nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (rc != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return;
  }
  pid_ = pid;
  stdin_fd_ = to_child[1];
  for (const std::string& line : read_until_ready(from_child[0], std::chrono::seconds(120))) {
    std::istringstream in(line);
    std::string name, endpoint;
    if (in >> name >> endpoint) endpoints_[name] = endpoint;
  }
  close(from_child[0]);
  // Stop the servers when the test binary ends, however the tests went.
  std::atexit([] { CloudEmulators::get().stop(); });
}

CloudEmulators::~CloudEmulators() { stop(); }

void CloudEmulators::stop() {
  if (pid_ < 0) return;
  close(stdin_fd_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  endpoints_.clear();
}

std::optional<std::string> CloudEmulators::endpoint(const std::string& name) const {
  auto it = endpoints_.find(name);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

void report_missing_emulator(const std::string& name) {
  const std::string message = "the " + name + " emulator is not available";
  const char* ci = std::getenv("CI");
  const bool required = ci != nullptr && *ci != '\0' && std::string(ci) != "false";
  ::testing::internal::AssertHelper(required ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip,
                                    __FILE__, __LINE__, message.c_str()) = ::testing::Message();
}

cloud::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string fresh_bucket_name() {
  static std::atomic<int> counter = 0;
  return "korvel-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::shared_ptr<ObjectStore> open_emulated_store(const std::string& name, const std::string& bucket, int page_size) {
  auto endpoint = CloudEmulators::get().endpoint(name);
  if (!endpoint) return nullptr;
  if (!create_bucket(name, *endpoint, bucket)) {
    const std::string message = "cannot create bucket " + bucket + " on the " + name + " emulator";
    // Fatal, so that a fixture asking for the store does not run its test body.
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, message.c_str()) =
        ::testing::Message();
    return nullptr;
  }
  if (name == "s3") {
    CloudSettings settings;
    settings.scheme = CloudScheme::S3;
    settings.bucket = bucket;
    settings.endpoint = *endpoint;
    settings.allow_http = true;
    auto config = cloud::s3_config(settings, env_of({{"AWS_ACCESS_KEY_ID", "testing"}, {"AWS_SECRET_ACCESS_KEY", "testing"}}));
    EXPECT_TRUE(config) << config.error();
    config->list_page_size = page_size;
    auto store = cloud::make_s3_store(std::move(*config));
    EXPECT_TRUE(store) << store.error();
    return *store;
  }
  if (name == "gcs") {
    CloudSettings settings;
    settings.scheme = CloudScheme::Gcs;
    settings.bucket = bucket;
    auto config = cloud::gcs_config(settings, env_of({{"GOOGLE_STORAGE_EMULATOR_HOST", *endpoint}}));
    EXPECT_TRUE(config) << config.error();
    config->list_page_size = page_size;
    auto store = cloud::make_gcs_store(std::move(*config));
    EXPECT_TRUE(store) << store.error();
    return *store;
  }
  if (name == "azure") {
    CloudSettings settings;
    settings.scheme = CloudScheme::Azure;
    settings.bucket = endpoint->substr(endpoint->rfind('/') + 1);
    settings.container = bucket;
    settings.endpoint = *endpoint;
    settings.allow_http = true;
    settings.use_emulator = true;
    auto config = cloud::azure_config(settings, env_of({}));
    EXPECT_TRUE(config) << config.error();
    config->list_page_size = page_size;
    auto store = cloud::make_azure_store(std::move(*config));
    EXPECT_TRUE(store) << store.error();
    return *store;
  }
  return nullptr;
}

}  // namespace korvel::store::testing
