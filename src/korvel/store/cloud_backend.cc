/*
 * Opens the store for the scheme in the settings. The connect timeout is resolved first, then the
 * scheme's config is built from the same settings and environment lookup, given that timeout and
 * moved into the matching factory. The first failure ends the call with its text unchanged.
 */
#include "korvel/store/cloud_backend.h"

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/cloud/azure_store.h"
#include "korvel/store/cloud/gcs_store.h"
#include "korvel/store/cloud/s3_store.h"

namespace korvel::store {

std::expected<std::shared_ptr<ObjectStore>, std::string> open_cloud_backend(const CloudSettings& settings) {
  const cloud::EnvLookup env = cloud::process_env();
  // Checked ahead of the scheme, so a bad timeout is reported before any bucket or credential
  // problem.
  const auto connect_timeout = cloud::connect_timeout_setting(settings.connect_timeout_ms, env);
  if (!connect_timeout) return std::unexpected(connect_timeout.error());
  switch (settings.scheme) {
    case CloudScheme::S3: {
      auto config = cloud::s3_config(settings, env);
      if (!config) return std::unexpected(config.error());
      config->http.connect_timeout = *connect_timeout;
      return cloud::make_s3_store(std::move(*config));
    }
    case CloudScheme::Gcs: {
      auto config = cloud::gcs_config(settings, env);
      if (!config) return std::unexpected(config.error());
      config->http.connect_timeout = *connect_timeout;
      return cloud::make_gcs_store(std::move(*config));
    }
    case CloudScheme::Azure: {
      auto config = cloud::azure_config(settings, env);
      if (!config) return std::unexpected(config.error());
      config->http.connect_timeout = *connect_timeout;
      return cloud::make_azure_store(std::move(*config));
    }
  }
  // Reached only by a value outside the three enumerators.
  return std::unexpected("unknown cloud scheme");
}

}  // namespace korvel::store
