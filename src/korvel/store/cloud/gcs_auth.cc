/*
 * Obtains access tokens for Google Cloud Storage from a service-account key.
 * parse_service_account_key reads the key, service_account_jwt signs a short-lived assertion with
 * it, and GcsTokenSource::token posts that assertion to the key's token endpoint and caches the
 * answer. The cached token and its renewal time are guarded by one mutex.
 */
#include "korvel/store/cloud/gcs_auth.h"

#include <fmt/format.h>

#include "korvel/core/json_writer.h"
#include "korvel/store/cloud/json_fields.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";

}  // namespace

std::expected<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json) {
  auto doc = read_json_document(json);
  if (!doc) return std::unexpected("the service-account key is not a JSON object");
  ServiceAccountKey key;
  auto email = doc->fields.find("client_email");
  auto pem = doc->fields.find("private_key");
  if (email == doc->fields.end() || pem == doc->fields.end()) {
    return std::unexpected("the service-account key lacks client_email or private_key");
  }
  key.client_email = email->second;
  key.private_key = pem->second;
  // token_uri is optional; without it the default set in ServiceAccountKey stays.
  if (auto uri = doc->fields.find("token_uri"); uri != doc->fields.end()) key.token_uri = uri->second;
  return key;
}

std::expected<std::string, std::string> service_account_jwt(const ServiceAccountKey& key, std::string_view scope,
                                                            std::chrono::system_clock::time_point now) {
  // The claims carry Unix seconds, so this needs the system clock; the cache in token() uses the
  // steady clock, which clock adjustments do not move.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string claims = "{\"iss\":";
  core::append_json_string(claims, key.client_email);
  claims += ",\"scope\":";
  core::append_json_string(claims, scope);
  claims += ",\"aud\":";
  core::append_json_string(claims, key.token_uri);
  claims += fmt::format(",\"iat\":{},\"exp\":{}}}", iat, iat + 3600);
  // The signature covers exactly these encoded bytes, so the same string must be both signed and
  // sent; encoding the claims again could break verification.
  const std::string signing_input =
      base64url(bytes_of(R"({"alg":"RS256","typ":"JWT"})")) + "." + base64url(bytes_of(claims));
  auto signature = rs256_sign(key.private_key, signing_input);
  if (!signature) return std::unexpected(signature.error());
  return signing_input + "." + base64url(*signature);
}

std::expected<std::string, std::string> GcsTokenSource::token() {
  // Held across the request as well, so callers arriving during a renewal wait and then reuse the
  // new token instead of each asking for one.
  std::lock_guard lock(mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < renew_at_) return token_;
  auto jwt = service_account_jwt(key_, kScope, std::chrono::system_clock::now());
  if (!jwt) return std::unexpected(jwt.error());
  // The grant type is already percent-encoded; the assertion consists of base64url parts joined by
  // dots and is appended as is.
  const std::string body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
  auto sent = send_with_retry(http_, retry_, [&] {
    return HttpRequest{"POST", key_.token_uri, {{"content-type", "application/x-www-form-urlencoded"}},
                       base::Bytes::copy_of(body)};
  });
  if (!sent) return std::unexpected(fmt::format("token request failed: {}", sent.error().message));
  if (sent->response.status != 200) {
    // Only the status is reported, because the body of a token answer may hold sensitive text.
    return std::unexpected(fmt::format("token request answered HTTP {}", sent->response.status));
  }
  auto doc = read_json_document(sent->response.body.view());
  if (!doc || !doc->fields.contains("access_token")) return std::unexpected("token answer without an access token");
  long long expires = 3600;
  if (auto e = doc->fields.find("expires_in"); e != doc->fields.end()) expires = std::atoll(e->second.c_str());
  token_ = doc->fields.find("access_token")->second;
  // Renews a minute early so a token does not expire while a request is using it: 3600 gives 3540
  // seconds of reuse. A lifetime of 60 or less, or text that atoll reads as 0, makes the next call
  // fetch again.
  renew_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0LL, expires - 60));
  return token_;
}

}  // namespace korvel::store::cloud
