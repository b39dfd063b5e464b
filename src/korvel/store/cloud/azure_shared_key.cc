/*
 * Builds the Azure Storage Shared Key authorization value for a request. The method, a fixed
 * series of standard headers, the x-ms- headers and the resource with its query parameters are
 * joined into one text, which is then signed with HMAC-SHA256 and base64-encoded. The service
 * rebuilds the same text from the request it receives, so order, case and line breaks must match
 * exactly.
 */
#include "korvel/store/cloud/azure_shared_key.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "korvel/base/base64.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The name must be passed in lowercase, since only the header's side is lowered. The first match
// wins, and an absent header gives an empty string, which keeps its line in the signed text.
std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (lower(n) == name) return v;
  }
  return "";
}

}  // namespace

std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account) {
  const Headers& h = *request.headers;
  std::string out = request.method + "\n";
  out += header_value(h, "content-encoding") + "\n";
  out += header_value(h, "content-language") + "\n";
  // A zero length is signed as an empty line, not as "0".
  out += (request.content_length == 0 ? std::string() : std::to_string(request.content_length)) + "\n";
  out += header_value(h, "content-md5") + "\n";
  out += header_value(h, "content-type") + "\n";
  out += header_value(h, "date") + "\n";
  out += header_value(h, "if-modified-since") + "\n";
  out += header_value(h, "if-match") + "\n";
  out += header_value(h, "if-none-match") + "\n";
  out += header_value(h, "if-unmodified-since") + "\n";
  out += header_value(h, "range") + "\n";

  // The map sorts by lowercased name, the order the signature needs.
  std::map<std::string, std::string> ms_headers;
  for (const auto& [n, v] : h) {
    const std::string name = lower(n);
    if (name.starts_with("x-ms-")) ms_headers[name] = v;
  }
  for (const auto& [n, v] : ms_headers) out += fmt::format("{}:{}\n", n, v);

  // No slash is added between account and path, so the path must bring its own.
  out += fmt::format("/{}{}", account, request.encoded_path);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [n, v] : request.query) params[lower(n)].push_back(v);
  for (auto& [n, values] : params) {
    // Repeated parameters share one line with sorted values: b=2 and B=1 become "b:1,2".
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const std::string& v : values) {
      if (!joined.empty()) joined.push_back(',');
      joined += v;
    }
    out += fmt::format("\n{}:{}", n, joined);
  }
  return out;
}

std::string shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                     const std::vector<std::uint8_t>& key) {
  const Digest mac = hmac_sha256(key, shared_key_string_to_sign(request, account));
  return fmt::format("SharedKey {}:{}", account, base::base64_encode(mac));
}

}  // namespace korvel::store::cloud
