// Azure Storage Shared Key authorization of Blob service requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/store/cloud/http_client.h"

namespace korvel::store::cloud {

struct SharedKeyRequest {
  std::string method;
  std::string encoded_path;  // the URL path as sent, e.g. /account/container/blob%20name
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  const Headers* headers = nullptr;  // standard headers by lower-case name, and every x-ms-* header
  std::uint64_t content_length = 0;
};

// The string the signature covers.
std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account);

// "SharedKey <account>:<signature>" with the base64 HMAC-SHA256 of the string to sign under the
// decoded account key.
std::string shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                     const std::vector<std::uint8_t>& key);

}  // namespace korvel::store::cloud
