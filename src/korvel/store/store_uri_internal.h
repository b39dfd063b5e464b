// The cloud half of store URI parsing before any client is built: what parse_store_uri hands
// to the cloud backend factory. Private to the store layer and its tests.
#pragma once

#include <expected>
#include <string_view>

#include "korvel/store/cloud_backend.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/store/store_uri.h"

namespace korvel::store {

struct CloudUri {
  CloudSettings settings;
  NamespacePaths paths;
  std::string shown_uri;  // the URI as messages may quote it
};

// `uri` starts with "s3://", "gs://" or "az://".
std::expected<CloudUri, UriError> parse_cloud_uri(std::string_view uri, CloudScheme scheme);

}  // namespace korvel::store
