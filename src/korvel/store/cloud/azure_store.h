// The Azure Blob Storage store: Shared Key authorization, create-only puts with
// If-None-Match: *, updates with If-Match, paged listings, and multipart uploads as staged
// blocks committed by one block list.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/cloud/http_client.h"
#include "korvel/store/cloud/retry.h"
#include "korvel/store/cloud_backend.h"

namespace korvel::store::cloud {

// The published key of the storage emulator's development account. It is no secret, and it is
// used only when use_emulator is given.
inline constexpr std::string_view kEmulatorAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct AzureConfig {
  std::string account;
  std::string container;
  std::string endpoint;  // the Blob service URL: https://<account>.blob.core.windows.net, or an emulator's
  bool allow_http = false;
  std::vector<std::uint8_t> key;  // the decoded account key
  HttpOptions http;
  RetryPolicy retry;
  int list_page_size = 1000;
};

// The environment (AZURE_STORAGE_ACCOUNT_KEY, AZURE_STORAGE_KEY or AZURE_STORAGE_ACCESS_KEY;
// AZURE_STORAGE_ENDPOINT; AZURE_ALLOW_HTTP; AZURE_STORAGE_USE_EMULATOR; AZURE_STORAGE_EMULATOR_KEY,
// whose default is the published emulator key), then the URI's account, container, endpoint,
// allow_http and use_emulator over it. Without the emulator an account key is required.
std::expected<AzureConfig, std::string> azure_config(const CloudSettings& settings, const EnvLookup& env);

std::expected<std::shared_ptr<ObjectStore>, std::string> make_azure_store(AzureConfig config);

}  // namespace korvel::store::cloud
