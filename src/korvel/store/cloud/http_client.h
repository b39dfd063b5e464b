// A blocking HTTP client over libcurl for the cloud stores: HTTP/2 over TLS where the server offers
// it (HTTP/1.1 otherwise), the system's root certificates, proxies from HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and NO_PROXY, a connect timeout and an idle timeout (a transfer that moves no byte for
// that long is abandoned; large objects may take as long as they keep moving). Thread-safe; connections are reused
// through a pool of handles.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/bytes.h"

namespace korvel::store::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  base::Bytes body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names lower-cased
  base::Bytes body;
  std::optional<std::string> header(std::string_view lower_name) const;
};

// The request got no complete response; the message names the endpoint (scheme, host and port
// only). `maybe_sent` is false only when the connection was never made, so the server cannot have
// acted on the request.
struct TransportError {
  std::string message;
  bool maybe_sent = true;
};

struct ProxySettings {
  std::optional<std::string> http;   // HTTP_PROXY
  std::optional<std::string> https;  // HTTPS_PROXY
  std::optional<std::string> all;    // ALL_PROXY
  std::optional<std::string> no_proxy;
  // Read from the environment (upper-case names first, then their lower-case forms).
  static ProxySettings from_env();
  // The proxy for `url`, or nullopt to go direct.
  std::optional<std::string> proxy_for(std::string_view url) const;
};

// A silent endpoint (nothing answers the connection) is given up after this long.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

struct HttpOptions {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds idle_timeout{30'000};  // whole seconds; at least one
  ProxySettings proxy;
  std::optional<std::string> ca_bundle;  // a file of root certificates instead of the system's
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request);

  std::chrono::milliseconds connect_timeout() const { return options_.connect_timeout; }

 private:
  void* take_handle();
  void give_back(void* handle);

  HttpOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace korvel::store::cloud
