#include "korvel/store/cloud_backend.h"

namespace korvel::store {

std::expected<std::shared_ptr<ObjectStore>, std::string> open_cloud_backend(const CloudSettings& settings) {
  switch (settings.scheme) {
    case CloudScheme::S3: return std::unexpected("the S3 backend is not built yet");
    case CloudScheme::Gcs: return std::unexpected("the Google Cloud Storage backend is not built yet");
    case CloudScheme::Azure: return std::unexpected("the Azure Blob Storage backend is not built yet");
  }
  return std::unexpected("unknown cloud scheme");
}

}  // namespace korvel::store
