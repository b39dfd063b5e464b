// The cloud stores' transport against a scripted loopback server: retries, what a failed
// conditional write reports, timeouts, proxies, and error texts that carry no secret.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "cloud_scripted_server.h"
#include "cloud_test_support.h"
#include "korvel/store/cloud/s3_store.h"
#include "korvel/store/memory_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

// Serves as the signing key, and in one test as the endpoint's password, so finding this text in a
// message proves a leak.
constexpr const char* kSecret = "s3cr3t-Key-material";

// Builds a store that talks to the scripted server, which must outlive the calls made on it. The
// first number of the policy counts retries, not tries: 3 allows up to four requests. The
// millisecond values keep the retries quick.
std::shared_ptr<ObjectStore> s3_on(const ScriptedServer& server, cloud::RetryPolicy retry = {3, std::chrono::milliseconds(1),
                                                                                          std::chrono::milliseconds(5)}) {
  CloudSettings settings;
  settings.scheme = CloudScheme::S3;
  settings.bucket = "bkt";
  settings.endpoint = server.url();
  settings.allow_http = true;
  auto config = cloud::s3_config(settings, env_of({{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                   {"AWS_SECRET_ACCESS_KEY", kSecret},
                                                   {"AWS_SESSION_TOKEN", "session-token-value"}}));
  EXPECT_TRUE(config);
  config->retry = retry;
  config->http.idle_timeout = std::chrono::milliseconds(1000);
  // Empty proxy settings send the requests straight to the loopback server, whatever the
  // configuration held before.
  config->http.proxy = {};
  return *cloud::make_s3_store(std::move(*config));
}

// The answers are consumed in order, one per attempt: 503, then 500, then 200. Two of the three
// allowed retries are used, and the caller sees only the final success.
TEST(CloudClient, ThrottlingAndTransientErrorsAreRetried) {
  ScriptedServer server({{503, "", "<Error><Code>SlowDown</Code></Error>"},
                         {500, "", ""},
                         {200, "ETag: \"abc\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "hello"}});
  auto store = s3_on(server);
  auto got = store->get(path("k"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->bytes.view(), "hello");
  EXPECT_EQ(got->meta.e_tag, "\"abc\"");
  EXPECT_EQ(server.requests().size(), 3u);
  // With a custom endpoint the bucket is part of the path, not of the host name.
  EXPECT_TRUE(server.requests()[0].starts_with("GET /bkt/k HTTP/1.1")) << server.requests()[0];
}

TEST(CloudClient, ErrorsNameOperationBucketKeyAndStatusButNoSecret) {
  // The body of a signature failure echoes request details; none of it may reach a message.
  ScriptedServer server({{403, "", "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>AWS4 " + std::string(kSecret) +
                                       "</StringToSign></Error>"}});
  auto store = s3_on(server);
  auto put = store->put(path("dir/obj"), bytes("x"));
  ASSERT_FALSE(put);
  // Of the response body only the error code reaches the message; the StringToSign element beside
  // it holds the secret and must be dropped.
  EXPECT_EQ(put.error().display(), "Generic S3 error: PUT bkt/dir/obj: HTTP 403 (SignatureDoesNotMatch)");

  ScriptedServer slow({{503, "", "<Error><Code>SlowDown</Code></Error>"}});
  auto throttled = s3_on(slow, {2, std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  auto got = throttled->get(path("k"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Generic S3 error: GET bkt/k: HTTP 503 (SlowDown)");
  EXPECT_EQ(slow.requests().size(), 3u);  // the first try and two retries

  // Covers the texts of both errors and of the store itself. "Signature=" is part of the
  // Authorization header of a signed request, so finding it would mean that request headers were
  // copied into a message.
  for (const std::string& text : {put.error().display(), got.error().display(), store->debug(), store->display()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
    EXPECT_EQ(text.find("session-token-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("AKIDEXAMPLE"), std::string::npos) << text;
  }
}

TEST(CloudClient, CreateOnlyConflictIsAlreadyExistsUnlessAnEarlierAttemptMayHaveWritten) {
  {
    ScriptedServer server({{412, "", "<Error><Code>PreconditionFailed</Code></Error>"}});
    // This is the first attempt, so a 412 can only mean that the object was already there.
    auto r = s3_on(server)->put(path("p"), bytes("x"), Create{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_already_exists()) << r.error().display();
    // The create-only condition travels with the request, which leaves the check to the server; a
    // separate look beforehand could race with another writer.
    EXPECT_NE(server.requests()[0].find("if-none-match: *"), std::string::npos) << server.requests()[0];
  }
  {
    // The first attempt failed with a 500 after reaching the server: it may have written the
    // object, so the 412 of the retry proves nothing about a rival.
    ScriptedServer server({{500, "", ""}, {412, "", "<Error><Code>PreconditionFailed</Code></Error>"}});
    auto r = s3_on(server)->put(path("p"), bytes("x"), Create{});
    ASSERT_FALSE(r);
    // Reporting already-exists here would tell the caller that another writer won, although the
    // object may be its own from the first attempt. The error stays generic and says that the
    // outcome is unknown.
    EXPECT_FALSE(r.error().is_already_exists());
    EXPECT_EQ(r.error().display(),
              "Generic S3 error: PUT bkt/p: HTTP 412 (PreconditionFailed): the condition failed after a retried "
              "attempt whose outcome is unknown");
  }
  {
    // Throttling refuses the request outright: the later conflict is a real one.
    ScriptedServer server({{503, "", ""}, {412, "", ""}});
    auto r = s3_on(server)->put(path("p"), bytes("x"), Create{});
    ASSERT_FALSE(r);
    // Differs from the case before only in the first status: a 503 leaves no doubt about an
    // earlier write, a 500 does.
    EXPECT_TRUE(r.error().is_already_exists()) << r.error().display();
  }
}

TEST(CloudClient, NearbyRangesAreFetchedWithOneRequest) {
  ScriptedServer server({{206, "Content-Range: bytes 0-5/10\r\n", "012345"}});
  // Ranges are half-open and may come unsorted. Together they span 0 to 6, which becomes the
  // inclusive header "bytes=0-5"; bytes 2 and 3 are fetched too, though nobody asked for them.
  auto got = s3_on(server)->get_ranges(path("k"), {{4, 6}, {0, 2}, {5, 5}});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  // Results follow the order of the request, not of the offsets: {4, 6} cuts "45" out of "012345",
  // {0, 2} cuts "01", and the empty range {5, 5} gives an empty result instead of an error.
  EXPECT_EQ((*got)[0].view(), "45");
  EXPECT_EQ((*got)[1].view(), "01");
  EXPECT_EQ((*got)[2].view(), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("range: bytes=0-5"), std::string::npos) << server.requests()[0];
}

TEST(CloudClient, AnUnansweredRequestTimesOut) {
  // The last field makes the server leave the request unanswered, so the client's own timeout has
  // to end the wait.
  ScriptedServer server({{200, "", "", true}});
  auto r = s3_on(server, {1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)})->get(path("k"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("GET bkt/k: request failed: Timeout was reached"), std::string::npos)
      << r.error().display();
  // A timeout is retried like a transient error: the first try and the one allowed retry both
  // reach the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A loopback port whose accept queue is full: a new connection is never answered, as with a
// blackholed address.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // into the same address, which the connects below use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing ever calls accept, so connections stay in the queue. Linux still queues one
    // connection with a backlog of 0, hence the fillers.
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor. The result is ignored: a connect still in progress is expected here.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      // Kept open until the destructor, since the queue has to stay full for as long as the port
      // is in use.
      fillers_.push_back(fd);
    }
  }
  ~SilentPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(CloudClient, ASilentEndpointIsGivenUpAfterTheConnectTimeoutAndNamedWithoutItsUserInfo) {
  const SilentPort silent;
  CloudSettings settings;
  settings.scheme = CloudScheme::S3;
  settings.bucket = "bkt";
  // The user info in the URL is the bait: neither the name nor the password may appear in the
  // error.
  settings.endpoint = fmt::format("http://admin:{}@127.0.0.1:{}", kSecret, silent.port());
  settings.allow_http = true;
  auto config = cloud::s3_config(settings, env_of({{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "x"}}));
  ASSERT_TRUE(config);
  config->http.connect_timeout = std::chrono::milliseconds(300);
  config->http.proxy = {};
  auto store = *cloud::make_s3_store(std::move(*config));  // the default retry policy: two minutes
  const auto start = std::chrono::steady_clock::now();
  auto got = store->get(path("k"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // Far below the two minutes of the default policy, yet with ample slack over the 300 ms timeout,
  // so the test fails if connect timeouts are retried until that time is used up.
  EXPECT_LT(took, std::chrono::seconds(3));
  const std::string text = got.error().display();
  // Host, port and timeout stay in the message for diagnosis; only the "admin:...@" part is cut
  // from the endpoint.
  EXPECT_NE(text.find(fmt::format("GET bkt/k: request failed: cannot connect to http://127.0.0.1:{} (connect timeout "
                                  "300 ms)",
                                  silent.port())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find("admin"), std::string::npos) << text;
}

TEST(CloudClient, TheConnectTimeoutComesFromTheUriThenTheEnvironment) {
  struct Case {
    std::optional<std::string> uri;
    std::map<std::string, std::string> env;
    std::string expected;  // milliseconds, or the error
  };
  // The cases cover the default of 10000, the environment alone, and the URI winning over it (250
  // against 1500). Bad values are rejected, not replaced by the default, and the error names the
  // setting they came from.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "10000"},
      {std::nullopt, {{"KORVEL_CONNECT_TIMEOUT_MS", "1500"}}, "1500"},
      {"250", {{"KORVEL_CONNECT_TIMEOUT_MS", "1500"}}, "250"},
      {"0", {}, "connect_timeout_ms must be a whole number of milliseconds from 1 to 3600000, not '0'"},
      {"1.5", {}, "connect_timeout_ms must be a whole number of milliseconds from 1 to 3600000, not '1.5'"},
      {std::nullopt,
       {{"KORVEL_CONNECT_TIMEOUT_MS", "10s"}},
       "KORVEL_CONNECT_TIMEOUT_MS must be a whole number of milliseconds from 1 to 3600000, not '10s'"},
  };
  for (const auto& c : cases) {
    const auto got = cloud::connect_timeout_setting(c.uri, env_of(c.env));
    // Folds both outcomes into one text, so a case that should fail but yields a number shows up
    // as a mismatch too.
    EXPECT_EQ(got ? std::to_string(got->count()) : got.error(), c.expected) << c.uri.value_or("(none)");
  }
}

TEST(CloudClient, ProxiesComeFromTheSettingsAndNoProxyBypassesThem) {
  ScriptedServer proxy({{200, "", "via proxy"}});
  cloud::HttpOptions options;
  // The last field lists hosts to reach without the proxy; the "direct" server below runs on that
  // address.
  options.proxy = cloud::ProxySettings{proxy.url(), std::nullopt, std::nullopt, "127.0.0.1"};
  cloud::HttpClient http(options);
  // A name that never resolves: only the proxy can answer it.
  auto r = http.send({"GET", "http://bucket.example.invalid/key", {}, {}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.view(), "via proxy");
  // A request to an HTTP proxy carries the absolute URL in its first line; a direct one would
  // carry only "/key".
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://bucket.example.invalid/key HTTP/1.1")) << proxy.requests()[0];

  ScriptedServer direct({{200, "", "direct"}});
  auto d = http.send({"GET", direct.url() + "/key", {}, {}});
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->body.view(), "direct");
  // Still one request from before, so the second call, made with the same client, went past the
  // proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace korvel::store::testing
