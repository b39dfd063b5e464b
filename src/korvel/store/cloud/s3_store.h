// The Amazon S3 store (and S3-compatible servers): signed with Signature Version 4, create-only
// puts with If-None-Match: *, updates with If-Match, listings with ListObjectsV2 pages and
// native multipart uploads.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/cloud/http_client.h"
#include "korvel/store/cloud/retry.h"
#include "korvel/store/cloud/sigv4.h"
#include "korvel/store/cloud_backend.h"

namespace korvel::store::cloud {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;  // none: the AWS endpoint of the region
  bool allow_http = false;
  bool virtual_hosted = false;  // bucket in the host name instead of the path
  AwsCredentials credentials;
  HttpOptions http;
  RetryPolicy retry;
  int list_page_size = 1000;
};

// The environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION or
// AWS_DEFAULT_REGION, AWS_ENDPOINT_URL or AWS_ENDPOINT, AWS_ALLOW_HTTP,
// AWS_VIRTUAL_HOSTED_STYLE_REQUEST, AWS_CA_BUNDLE), then the URI's settings over it. The error
// names the missing or refused setting.
std::expected<S3Config, std::string> s3_config(const CloudSettings& settings, const EnvLookup& env);

// Fails when the endpoint is not usable (plain HTTP without allow_http, no host).
std::expected<std::shared_ptr<ObjectStore>, std::string> make_s3_store(S3Config config);

}  // namespace korvel::store::cloud
