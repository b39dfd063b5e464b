/*
 * Sends one blocking HTTP request per libcurl handle and turns the outcome into a response or a
 * transport error. send() takes a handle from a mutex-guarded pool, sets its options afresh, and
 * lets the callbacks move header and body bytes through a Transfer on its own stack. An answer of
 * whatever status counts as success here, and its handle goes back to the pool. A failed transfer
 * destroys the handle and reports whether the server could have seen the request, which the retry
 * code depends on.
 */
#include "korvel/store/cloud/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace korvel::store::cloud {
namespace {

// The first client runs libcurl's global setup before any handle exists; call_once makes clients
// built at the same time on other threads wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An empty variable counts as unset, so an empty HTTP_PROXY still lets http_proxy apply.
std::optional<std::string> env_either(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  std::size_t sent = 0;
  std::vector<std::uint8_t> body;
  Headers headers;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.insert(t->body.end(), data, data + size * count);
  return size * count;
}

// Returning 0 once sent has reached the body's size tells libcurl that the upload is over.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const base::Bytes& body = t->request->body;
  const std::size_t n = std::min(size * count, body.size() - t->sent);
  if (n > 0) std::memcpy(buffer, body.data() + t->sent, n);
  t->sent += n;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after a 100 Continue or a redirect)
    return size * count;
  }
  // Only the first colon splits, so a value that holds colons, such as a date with a time, stays
  // whole. The blank line that ends the headers has no colon and is skipped.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return size * count;
}

// Failures after the TCP connect, such as a TLS handshake error, give false even though no request
// was sent: doubt counts as maybe sent.
bool never_connected(CURL* curl, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
      code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    return true;
  }
  // A timeout before the connection was made (a silent endpoint) leaves no connect time.
  curl_off_t connect_us = 0;
  return code == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK &&
         connect_us == 0;
}

// The scheme and host[:port] of `url` for messages: no user-info, and no path or query, which may
// carry a signature or a token.
std::string endpoint_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Without a path or query, find_first_of gives npos and the minimum falls back to the end of the
  // url. An authority of u:p@host:9000 is then cut after its last @, leaving host:9000.
  const std::size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  std::string_view authority = url.substr(start, end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return fmt::format("{}{}", url.substr(0, start), authority);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

ProxySettings ProxySettings::from_env() {
  return ProxySettings{env_either("HTTP_PROXY", "http_proxy"), env_either("HTTPS_PROXY", "https_proxy"),
                       env_either("ALL_PROXY", "all_proxy"), env_either("NO_PROXY", "no_proxy")};
}

// ALL_PROXY applies only where the scheme has no proxy of its own. no_proxy is not looked at here;
// send() hands it to libcurl, which matches the hosts.
std::optional<std::string> ProxySettings::proxy_for(std::string_view url) const {
  const std::optional<std::string>& scheme_proxy = url.starts_with("https:") ? https : http;
  return scheme_proxy ? scheme_proxy : all;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { init_curl_once(); }

// Frees only the pooled handles, so no send() may still be running.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last. The pool has no set limit, but it never holds more handles than
// there were sends running at once.
void* HttpClient::take_handle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected(TransportError{"cannot create an HTTP handle", false});
  // Clears the previous request's options, including NOBODY from a HEAD and pointers to a Transfer
  // that is gone, but keeps the handle's live connections for reuse.
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.request = &request;
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, fmt::format("{}: {}", name, value).c_str());
  }
  // libcurl adds these on its own unless told not to.
  header_list = curl_slist_append(header_list, "Expect:");
  header_list = curl_slist_append(header_list, "Accept:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Rounds up to whole seconds, at least one: 1500 ms gives 2499 / 1000 = 2, and 0 ms gives 0,
  // raised to 1. Staying below 1 byte per second for that long ends the transfer as a timeout.
  const long idle_seconds = std::max<long>(1, static_cast<long>((options_.idle_timeout.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  if (options_.ca_bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle->c_str());
  // The proxy is chosen here, never from libcurl's own reading of the environment.
  const std::optional<std::string> proxy = options_.proxy.proxy_for(request.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (options_.proxy.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.proxy.no_proxy->c_str());
  // libcurl keeps only the pointer, so the list must live until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  // Without NOBODY libcurl would wait for the body whose length a HEAD answer announces but which
  // never comes.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An empty PUT or POST still takes the upload path so that it carries a Content-Length of 0; a
    // DELETE without a body skips it.
    if (request.method != "DELETE" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(header_list);
  if (code != CURLE_OK) {
    // Asks the handle for its connect time, so it must run before the cleanup.
    const bool unconnected = never_connected(curl, code);
    // The handle may hold a broken connection: drop it rather than pool it.
    curl_easy_cleanup(curl);
    const std::string cause = fmt::format("{} ({})", curl_easy_strerror(code), static_cast<int>(code));
    const std::string endpoint = endpoint_of(request.url);
    if (unconnected) {
      return std::unexpected(TransportError{
          fmt::format("cannot connect to {} (connect timeout {} ms): {}", endpoint, options_.connect_timeout.count(), cause),
          false});
    }
    return std::unexpected(TransportError{fmt::format("{} from {}", cause, endpoint), true});
  }
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // From here another thread may take the handle, so the status has to be read first.
  give_back(curl);
  response.headers = std::move(transfer.headers);
  response.body = base::Bytes::from_vector(std::move(transfer.body));
  return response;
}

}  // namespace korvel::store::cloud
