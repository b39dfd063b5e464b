// Authentication of Google Cloud Storage requests with a service-account key: a JSON web token
// signed with the key's RS256 private key is traded at the key's token endpoint for an access
// token, kept until shortly before it expires.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <string>

#include "korvel/store/cloud/http_client.h"
#include "korvel/store/cloud/retry.h"

namespace korvel::store::cloud {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

// Reads the key file's JSON; the error never quotes the key.
std::expected<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json);

// The signed assertion for `key` issued at `now` (valid one hour).
std::expected<std::string, std::string> service_account_jwt(const ServiceAccountKey& key, std::string_view scope,
                                                            std::chrono::system_clock::time_point now);

class GcsTokenSource {
 public:
  GcsTokenSource(ServiceAccountKey key, HttpClient& http, RetryPolicy retry)
      : key_(std::move(key)), http_(http), retry_(retry) {}
  // A current access token; the error names the failed step and the HTTP status only.
  std::expected<std::string, std::string> token();

 private:
  ServiceAccountKey key_;
  HttpClient& http_;
  RetryPolicy retry_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point renew_at_{};
};

}  // namespace korvel::store::cloud
