// AWS Signature Version 4 for S3 requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/store/cloud/http_client.h"

namespace korvel::store::cloud {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigV4Request {
  std::string method;
  std::string host;           // with ":port" when the URL names one
  std::string canonical_uri;  // the URL path exactly as sent (already percent-encoded)
  std::vector<std::pair<std::string, std::string>> query;  // raw (not encoded) names and values
  Headers headers;            // every header here is signed
  std::string payload_sha256_hex;
};

// The query string as both the URL and the signature carry it: pairs sorted by encoded name,
// then value, each part encoded with uri_encode (slashes too), joined with "&".
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

// Adds host, x-amz-date, x-amz-content-sha256, x-amz-security-token (with a session token) and
// Authorization to `request.headers`.
void sign_v4(SigV4Request& request, const AwsCredentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace korvel::store::cloud
