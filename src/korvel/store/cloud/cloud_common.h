// Pieces every cloud store shares: error values that name the operation, bucket, key and HTTP
// status (never a credential, signature or query string), timestamps of HTTP and XML answers,
// a small XML reader for the services' listing documents, and a lister over pages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/store/cloud/http_client.h"
#include "korvel/store/object_store.h"

namespace korvel::store::cloud {

// Who a request is about, for messages: the store type ("S3", "GCS", "Azure") and the bucket or
// container.
struct RequestSubject {
  std::string_view store;
  std::string_view bucket;
};

// "<operation> <bucket>/<key>: HTTP <status>[ (<service code>)]" as the kind the status means:
// 404 not found, everything else generic. The caller maps conditional answers itself.
StoreError status_error(const RequestSubject& who, std::string_view operation, std::string_view key, long status,
                        std::string_view service_code);
std::string status_text(const RequestSubject& who, std::string_view operation, std::string_view key, long status,
                        std::string_view service_code);
StoreError transport_failure(const RequestSubject& who, std::string_view operation, std::string_view key,
                             const TransportError& error);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<Timestamp> parse_http_date(std::string_view text);
// RFC 3339 / ISO 8601 in UTC, as XML and JSON listings give it.
std::optional<Timestamp> parse_iso_time(std::string_view text);

// The text inside every <tag>…</tag> of `doc` (outermost matches, in document order), entities
// decoded. Enough for the flat documents the services answer with; not a general XML parser.
std::vector<std::string> xml_values(std::string_view doc, std::string_view tag);
std::optional<std::string> xml_value(std::string_view doc, std::string_view tag);
// The raw text of every <tag>…</tag> element's inside, not decoded, for reading nested fields.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view tag);
std::string xml_escape(std::string_view text);

struct ListPage {
  std::vector<ObjectMeta> objects;
  std::optional<std::string> next_token;  // absent on the last page
};
// Fetches the page after `token` (none: the first page).
using PageFetcher = std::function<Result<ListPage>(const std::optional<std::string>& token)>;
// A lister that asks for the next page only when the current one is used up.
std::unique_ptr<ObjectLister> paged_lister(PageFetcher fetch);

// A key listed by a service as an ObjectPath; keys our encoder could not have written are skipped
// by listings instead of being escaped a second time.
std::optional<ObjectPath> listed_path(std::string_view key);

// The listing prefix of `prefix`: its text and a "/", or nothing for the root.
std::string list_prefix(const ObjectPath& prefix);

std::optional<std::uint64_t> parse_u64(std::string_view text);

// The GetResult of a download answered 200 or 206, `meta` holding everything but the size. A 206
// must carry a Content-Range that matches its body; a 200 to a ranged request (a server that
// ignored the range) is cut to the range here.
Result<GetResult> download_result(const RequestSubject& who, const ObjectPath& path, const HttpResponse& response,
                                  ObjectMeta meta, const std::optional<ByteRange>& asked);

// Reads several ranges of one object with few requests: ranges less than `kCoalesceGap` apart are
// fetched as one and sliced, and the merged requests run concurrently. One buffer per range, in
// the order asked; each range is checked against the object's size like a single ranged get.
inline constexpr std::uint64_t kCoalesceGap = 1024 * 1024;
Result<std::vector<base::Bytes>> coalesced_get_ranges(ObjectStore& store, const ObjectPath& path,
                                                      const std::vector<ByteRange>& ranges);

// Checks that an endpoint URL may be used: https always, http only when allowed.
std::expected<void, std::string> check_endpoint_scheme(std::string_view endpoint, bool allow_http);

}  // namespace korvel::store::cloud
