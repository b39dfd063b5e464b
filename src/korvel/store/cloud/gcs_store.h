// The Google Cloud Storage store over the JSON API: create-only puts with ifGenerationMatch=0,
// updates with ifGenerationMatch=<generation>, paged listings, and uploads assembled in memory.
// Requests carry a service-account access token, or nothing against an emulator.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/cloud/gcs_auth.h"
#include "korvel/store/cloud/http_client.h"
#include "korvel/store/cloud/retry.h"
#include "korvel/store/cloud_backend.h"

namespace korvel::store::cloud {

struct GcsConfig {
  std::string bucket;
  std::string base_url = "https://storage.googleapis.com";
  std::optional<ServiceAccountKey> key;  // none: an emulator, requests go unauthenticated
  HttpOptions http;
  RetryPolicy retry;
  int list_page_size = 1000;
};

// The environment (SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH or
// GOOGLE_APPLICATION_CREDENTIALS for a key file, GOOGLE_SERVICE_ACCOUNT_KEY for the key itself,
// GOOGLE_STORAGE_EMULATOR_HOST for an emulator's URL), then the URI's service_account over it.
// Without an emulator a key is required.
std::expected<GcsConfig, std::string> gcs_config(const CloudSettings& settings, const EnvLookup& env);

std::expected<std::shared_ptr<ObjectStore>, std::string> make_gcs_store(GcsConfig config);

}  // namespace korvel::store::cloud
