/*
 * Splits a service endpoint URL into the pieces requests are built from, once
 * check_endpoint_scheme has accepted it.
 */
#include "korvel/store/cloud/endpoint.h"

#include "korvel/store/cloud/cloud_common.h"

namespace korvel::store::cloud {

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url, bool allow_http) {
  if (auto ok = check_endpoint_scheme(url, allow_http); !ok) return std::unexpected(ok.error());
  Endpoint out;
  const std::size_t sep = url.find("://");
  out.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters, so an "@" later in the path is not
  // mistaken for user-info.
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Searching from the right drops user-info that itself contains "@": "u:p@x@host:9000" leaves
  // "host:9000".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::unexpected("the endpoint has no host");
  if (path.find_first_of("?#") != std::string_view::npos) return std::unexpected("the endpoint must not have a query");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.authority = std::string(authority);
  out.base_path = std::string(path);
  return out;
}

}  // namespace korvel::store::cloud
