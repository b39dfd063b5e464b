/*
 * Signs a request by appending headers to it. sign_v4 first adds the headers to be signed, then
 * builds a canonical text of the whole request, hashes it into a string to sign, and MACs that
 * with a key derived from the secret, day, region and service. The result goes in as the
 * authorization header, so anything covered by the signature must be final before the call.
 * canonical_query gives the query text used in the signature.
 */
#include "korvel/store/cloud/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Drops spaces at both ends and shrinks inner runs to one, so "  a   b " becomes "a b". Other
// white space stays as it is.
std::string trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ') {
      if (!space) out.push_back(c);
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting has to follow encoding because the two orders can differ: raw "a-" sorts before "a/",
  // but encoded "a%2F" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    // Each pair adds at least its "=", so an empty `out` means the first pair, even when its name
    // is empty. An empty value still leaves "name=".
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

void sign_v4(SigV4Request& request, const AwsCredentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sized for 16 and 8 characters plus the terminator, as in "20240102T030405Z" and "20240102".
  char stamp[17], day[9];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  request.headers.emplace_back("host", request.host);
  request.headers.emplace_back("x-amz-date", stamp);
  request.headers.emplace_back("x-amz-content-sha256", request.payload_sha256_hex);
  if (credentials.session_token) request.headers.emplace_back("x-amz-security-token", *credentials.session_token);

  std::vector<std::pair<std::string, std::string>> canon;
  // Works on normalized copies; the names and values in request.headers stay as the caller wrote
  // them.
  for (const auto& [name, value] : request.headers) canon.emplace_back(lower(name), trim_spaces(value));
  std::sort(canon.begin(), canon.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : canon) {
    canonical_headers += fmt::format("{}:{}\n", name, value);
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }
  // Each canonical header already ends in a newline, so the one after that block leaves the blank
  // line the format requires before the signed names.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_uri, canonical_query(request.query),
                  canonical_headers, signed_headers, request.payload_sha256_hex);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical_request));

  // Each step's raw digest, not its hex text, keys the next one. Day, region and service must
  // match those in `scope`.
  Digest key = hmac_sha256(bytes_of("AWS4" + credentials.secret_access_key), day);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const Digest signature = hmac_sha256(key, string_to_sign);
  std::string hex;
  for (std::uint8_t b : signature) hex += fmt::format("{:02x}", b);
  // Added last, since the signature cannot cover the header that carries it.
  request.headers.emplace_back("authorization",
                               fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                           credentials.access_key_id, scope, signed_headers, hex));
}

}  // namespace korvel::store::cloud
