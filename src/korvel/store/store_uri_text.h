// Text-level pieces of store URIs: a small generic URL splitter for the cloud schemes,
// application/x-www-form-urlencoded query decoding, and the redaction of URIs for messages.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::store {

struct ParsedUrl {
  std::string scheme;
  std::string host;  // empty when the URL has no authority or an empty one
  std::string path;
  std::optional<std::string> query;
};

// Splits scheme://[userinfo@]host[:port]/path?query#fragment; the error text says what is wrong.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// The decoded key/value pairs of a query, in order ("+" is a space, %XX escapes decoded).
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// `url` fit for a message: user-info removed, a query or fragment shown as "?***" / "#***".
std::string redact_url_value(std::string_view url);

// `uri` fit for a message: user-info removed, the value of every query key outside
// `recognised_keys` replaced by "***", an endpoint value redacted as a URL of its own and a
// fragment shown as "#***".
std::string redact_uri(std::string_view uri, std::span<const std::string_view> recognised_keys);

// A namespace text fit for a message. A namespace is not secret, but an invalid one may be the
// tail of a mistyped URI or hold a URL ("acme?endpoint=http://user:pass@host"): user-info at its
// start shows as "***@" and its query is masked as redact_uri masks unrecognised keys. A valid
// namespace comes back unchanged, and a text that is changed is never a valid namespace.
std::string redact_namespace(std::string_view name);

}  // namespace korvel::store
