// Settings of a cloud object store as a store URI gives them, and the factory that opens one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvel/store/object_store.h"

namespace korvel::store {

enum class CloudScheme { S3, Gcs, Azure };

// What the URI sets; the backend reads the rest from the environment (AWS_*, GOOGLE_* and
// SERVICE_ACCOUNT, AZURE_*, KORVEL_CONNECT_TIMEOUT_MS) and applies these values over it. The booleans only ever switch a
// setting on: false leaves the environment's choice.
struct CloudSettings {
  CloudScheme scheme = CloudScheme::S3;
  std::string bucket;     // S3 and GCS: the bucket; Azure: the storage account
  std::string container;  // Azure only
  std::optional<std::string> region;           // S3
  std::optional<std::string> endpoint;         // S3, Azure
  std::optional<std::string> service_account;  // GCS: path of the credentials file
  bool allow_http = false;                     // S3, Azure
  bool use_emulator = false;                   // Azure
  std::optional<std::string> connect_timeout_ms;  // as written; checked when the store is built
  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

// Opens the cloud store; the error is the client's build error text.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_cloud_backend(const CloudSettings& settings);

}  // namespace korvel::store
