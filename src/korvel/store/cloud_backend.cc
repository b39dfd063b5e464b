#include "korvel/store/cloud_backend.h"

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/cloud/s3_store.h"

namespace korvel::store {

std::expected<std::shared_ptr<ObjectStore>, std::string> open_cloud_backend(const CloudSettings& settings) {
  const cloud::EnvLookup env = cloud::process_env();
  switch (settings.scheme) {
    case CloudScheme::S3: {
      auto config = cloud::s3_config(settings, env);
      if (!config) return std::unexpected(config.error());
      return cloud::make_s3_store(std::move(*config));
    }
    case CloudScheme::Gcs: return std::unexpected("the Google Cloud Storage backend is not built yet");
    case CloudScheme::Azure: return std::unexpected("the Azure Blob Storage backend is not built yet");
  }
  return std::unexpected("unknown cloud scheme");
}

}  // namespace korvel::store
