// The parts of a service endpoint URL that requests are built from.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel::store::cloud {

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], without user-info
  std::string base_path;  // "" or "/some/path", no trailing "/"

  std::string origin() const { return scheme + "://" + authority; }
};

// Reads scheme://[user-info@]host[:port][/path]; refuses plain http unless `allow_http`. Errors
// never quote the URL, which may carry user-info.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url, bool allow_http);

}  // namespace korvel::store::cloud
