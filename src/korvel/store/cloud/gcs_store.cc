/*
 * Implements the object store on the JSON API of Google Cloud Storage. Each operation builds a
 * request and passes it to execute, which adds a bearer token when a key is configured and sends
 * it with retries; the operation then interprets the HTTP status itself. Metadata comes from JSON
 * resources, except for downloads, where it comes from response headers, and both are normalised
 * to agree. Object generations serve as versions and carry the conditional writes. gcs_config
 * gathers the settings and make_gcs_store builds the store from them.
 */
#include "korvel/store/cloud/gcs_store.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "korvel/core/json_writer.h"
#include "korvel/store/buffered_multipart.h"
#include "korvel/store/cloud/cloud_common.h"
#include "korvel/store/cloud/conditional_put.h"
#include "korvel/store/cloud/endpoint.h"
#include "korvel/store/cloud/json_fields.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

constexpr std::string_view kStoreName = "GCS";
constexpr std::string_view kBoundary = "korvel-upload-boundary-7f3a";

// Strips one pair of surrounding quotes, so an entity tag from a header and one from a JSON
// resource compare equal: "\"abc\"" becomes "abc". Text without both quotes is returned unchanged.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Object times to whole seconds: downloads report them at that resolution and metadata finer, and
// both must describe the same object the same way.
Timestamp whole_seconds(Timestamp t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Must be owned by a shared_ptr, because put_multipart and list call shared_from_this, which
// throws std::bad_weak_ptr otherwise.
class GcsStore final : public ObjectStore, public std::enable_shared_from_this<GcsStore> {
 public:
  explicit GcsStore(GcsConfig config) : config_(std::move(config)), http_(config_.http) {
    // Without a key tokens_ stays empty, and execute then sends requests without an authorization
    // header.
    if (config_.key) tokens_.emplace(*config_.key, http_, config_.retry);
  }

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    auto self = shared_from_this();
    // The closure holds a shared_ptr to the store, so an upload can outlive the caller's own
    // reference. The joined parts are written by one ordinary put that overwrites.
    return std::make_unique<BufferedMultipartUpload>(std::string(kStoreName), path, [self, path](base::Bytes joined) {
      return self->put(path, std::move(joined), Overwrite{});
    });
  }
  Result<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  using ObjectStore::get;
  Result<std::vector<base::Bytes>> get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges) override {
    return coalesced_get_ranges(*this, path, ranges);
  }
  Result<ObjectMeta> head(const ObjectPath& path) override;
  std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) override;
  Result<void> delete_object(const ObjectPath& path) override;
  Result<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  std::string display() const override { return fmt::format("GoogleCloudStorage({})", config_.bucket); }
  std::string debug() const override {
    return fmt::format("GoogleCloudStorage {{ bucket: {}, authenticated: {} }}", config_.bucket, config_.key.has_value());
  }

 private:
  RequestSubject subject() const { return {kStoreName, config_.bucket}; }
  // The JSON API takes the object name as a single path segment, where a raw "/" would be read as
  // a separator.
  std::string object_url(std::string_view key) const {
    return fmt::format("{}/storage/v1/b/{}/o/{}", config_.base_url, uri_encode(config_.bucket, false), uri_encode(key, false));
  }
  std::expected<RetriedResponse, StoreError> execute(HttpRequest request, std::string_view operation, std::string_view key);
  Result<PutResult> upload(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                           const std::optional<Update>& update);
  ObjectMeta meta_from_resource(const ObjectPath& path, const JsonFields& f) const;

  // The order of these members matters: http_ is built from config_, and tokens_ keeps a reference
  // to http_, so each must be constructed before, and destroyed after, the ones that follow it.
  GcsConfig config_;
  HttpClient http_;
  std::optional<GcsTokenSource> tokens_;
};

// Returns whatever HTTP answer arrives, including 4xx and 5xx; only a failed authentication or
// transport is an error here. Callers must check the status.
std::expected<RetriedResponse, StoreError> GcsStore::execute(HttpRequest request, std::string_view operation,
                                                             std::string_view key) {
  if (tokens_) {
    auto token = tokens_->token();
    if (!token) {
      return std::unexpected(StoreError::generic(
          std::string(kStoreName), fmt::format("{} {}/{}: authentication failed: {}", operation, config_.bucket, key, token.error())));
    }
    request.headers.emplace_back("authorization", "Bearer " + *token);
  }
  // Every attempt sends a copy of the same request, with the token fetched once before the first
  // attempt.
  auto sent = send_with_retry(http_, config_.retry, [&] { return request; });
  if (!sent) return std::unexpected(transport_failure(subject(), operation, key, sent.error()));
  return std::move(*sent);
}

// Shared by upload, head and list, so the three describe an object alike. Fields the service
// leaves out keep their defaults, while a size that does not parse becomes 0 and a time that does
// not parse becomes Timestamp().
ObjectMeta GcsStore::meta_from_resource(const ObjectPath& path, const JsonFields& f) const {
  ObjectMeta meta;
  meta.location = path;
  if (auto it = f.find("size"); it != f.end()) meta.size = parse_u64(it->second).value_or(0);
  if (auto it = f.find("updated"); it != f.end()) meta.last_modified = whole_seconds(parse_iso_time(it->second).value_or(Timestamp()));
  if (auto it = f.find("etag"); it != f.end()) meta.e_tag = unquote(it->second);
  // The generation is what ifGenerationMatch compares, so a version reported here can be passed
  // back in an Update.
  if (auto it = f.find("generation"); it != f.end()) meta.version = it->second;
  return meta;
}

// Sends name and content in one multipart/related request: a JSON part holding the object's name,
// then the raw bytes. The name travels in the body, which is why the URL names only the bucket.
Result<PutResult> GcsStore::upload(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                                   const std::optional<Update>& update) {
  std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=multipart", config_.base_url,
                                uri_encode(config_.bucket, false));
  // Generation 0 is the service's way to say that no live object may exist under the name.
  if (cond.kind == WriteCondition::Kind::kAbsent) url += "&ifGenerationMatch=0";
  if (cond.kind == WriteCondition::Kind::kMatches) url += "&ifGenerationMatch=" + uri_encode(cond.value, false);
  std::string head = fmt::format("--{}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{{\"name\":", kBoundary);
  core::append_json_string(head, path.text());
  // The first "}}" is fmt's escape for the single brace that closes the JSON object opened in
  // head.
  head += fmt::format("}}\r\n--{}\r\nContent-Type: application/octet-stream\r\n\r\n", kBoundary);
  const std::string tail = fmt::format("\r\n--{}--\r\n", kBoundary);
  std::vector<std::uint8_t> body;
  body.reserve(head.size() + data.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.data(), data.data() + data.size());
  body.insert(body.end(), tail.begin(), tail.end());
  HttpRequest req{"POST", url, {{"content-type", fmt::format("multipart/related; boundary={}", kBoundary)}},
                  base::Bytes::from_vector(std::move(body))};
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(std::move(req), "PUT", path.text()));
  const HttpResponse& r = sent.response;
  if (r.status == 200) {
    auto doc = read_json_document(r.body.view());
    // The service accepted the write, but without a readable resource there is no entity tag or
    // generation to return, so this is reported as an error.
    if (!doc) {
      return std::unexpected(StoreError::generic(std::string(kStoreName),
                                                 fmt::format("PUT {}/{}: unreadable answer", config_.bucket, path.text())));
    }
    ObjectMeta meta = meta_from_resource(path, doc->fields);
    return PutResult{meta.e_tag, meta.version};
  }
  // 412 means the generation condition failed. If an earlier attempt may have reached the service,
  // the object in the way could be this very upload, so the ambiguity flag goes along and the
  // conflict is reported as an unknown outcome.
  if (r.status == 412 && cond.kind != WriteCondition::Kind::kNone) {
    const std::string detail = status_text(subject(), "PUT", path.text(), r.status, "");
    return std::unexpected(condition_conflict(kStoreName, update, path, detail, sent.earlier_attempt_ambiguous,
                                              [&] { return this->head(path); }));
  }
  return std::unexpected(status_error(subject(), "PUT", path.text(), r.status, ""));
}

Result<PutResult> GcsStore::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  // The service compares generations, hence kVersion: an Update naming only a version is sent
  // directly, while one that names an entity tag costs a head first.
  return put_with_mode(mode, AtomicField::kVersion, path, [&] { return head(path); },
                       [&](const WriteCondition& cond, const std::optional<Update>& update) {
                         // Moving data out is allowed because put_with_mode calls this callback at
                         // most once.
                         return upload(path, std::move(data), cond, update);
                       });
}

Result<GetResult> GcsStore::get(const ObjectPath& path, const GetOptions& options) {
  // Answers a range that has no bytes to fetch by reading the metadata and letting clamp_range
  // judge the range against the object's size. It dereferences options.range, so it may be called
  // only when a range was given.
  auto empty_read = [&]() -> Result<GetResult> {
    KORVEL_ASSIGN_OR_RETURN(auto meta, head(path));
    KORVEL_ASSIGN_OR_RETURN(auto range, clamp_range(*options.range, meta.size, std::string(kStoreName), path));
    return GetResult{base::Bytes(), std::move(meta), range};
  };
  // An HTTP range includes both ends and cannot express an empty one: start 5 and end 5 would
  // become "bytes=5-4".
  if (options.range && options.range->start >= options.range->end) return empty_read();
  HttpRequest req{"GET", object_url(path.text()) + "?alt=media", {}, {}};
  if (options.range) {
    // Converts the half-open range to inclusive ends: 0 to 10 is sent as "bytes=0-9". The check
    // above ensures end is at least 1, so the subtraction cannot wrap.
    req.headers.emplace_back("range", fmt::format("bytes={}-{}", options.range->start, options.range->end - 1));
  }
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(std::move(req), "GET", path.text()));
  const HttpResponse& r = sent.response;
  // 416 says the range cannot be satisfied, as when it starts at or past the end of the object.
  // The size is needed to judge that, so it takes the same path as an empty range.
  if (r.status == 416 && options.range) return empty_read();
  if (r.status != 200 && r.status != 206) return std::unexpected(status_error(subject(), "GET", path.text(), r.status, ""));
  // With alt=media the body is the content itself, so the metadata has to come from headers. The
  // size is left for download_result to fill in.
  ObjectMeta meta;
  meta.location = path;
  if (auto lm = r.header("last-modified")) meta.last_modified = parse_http_date(*lm).value_or(Timestamp());
  if (auto etag = r.header("etag")) meta.e_tag = unquote(*etag);
  meta.version = r.header("x-goog-generation");
  return download_result(subject(), path, r, std::move(meta), options.range);
}

Result<ObjectMeta> GcsStore::head(const ObjectPath& path) {
  // A GET without alt=media returns the object's JSON resource, not its content; "HEAD" is only
  // the operation name shown in errors.
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(HttpRequest{"GET", object_url(path.text()), {}, {}}, "HEAD", path.text()));
  const HttpResponse& r = sent.response;
  if (r.status != 200) return std::unexpected(status_error(subject(), "HEAD", path.text(), r.status, ""));
  auto doc = read_json_document(r.body.view());
  if (!doc) {
    return std::unexpected(StoreError::generic(std::string(kStoreName),
                                               fmt::format("HEAD {}/{}: unreadable answer", config_.bucket, path.text())));
  }
  return meta_from_resource(path, doc->fields);
}

std::unique_ptr<ObjectLister> GcsStore::list(const ObjectPath& prefix) {
  auto self = shared_from_this();
  // The lister may be used after the caller has released the store, so the closure owns a
  // reference to it and a copy of the prefix.
  return paged_lister([self, prefix](const std::optional<std::string>& token) -> Result<ListPage> {
    std::string url = fmt::format("{}/storage/v1/b/{}/o?prefix={}&maxResults={}", self->config_.base_url,
                                  uri_encode(self->config_.bucket, false), uri_encode(list_prefix(prefix), false),
                                  self->config_.list_page_size);
    // The token is opaque text from the service and may hold characters with a meaning in a query,
    // so it is encoded.
    if (token) url += "&pageToken=" + uri_encode(*token, false);
    KORVEL_ASSIGN_OR_RETURN(auto sent, self->execute(HttpRequest{"GET", url, {}, {}}, "LIST", list_prefix(prefix)));
    const HttpResponse& r = sent.response;
    if (r.status != 200) return std::unexpected(status_error(self->subject(), "LIST", list_prefix(prefix), r.status, ""));
    auto doc = read_json_document(r.body.view());
    if (!doc) {
      return std::unexpected(StoreError::generic(
          std::string(kStoreName), fmt::format("LIST {}/{}: unreadable answer", self->config_.bucket, list_prefix(prefix))));
    }
    ListPage page;
    // A page without an "items" array is valid and simply yields no objects.
    if (auto items = doc->arrays.find("items"); items != doc->arrays.end()) {
      for (const JsonFields& item : items->second) {
        auto name = item.find("name");
        if (name == item.end()) continue;
        auto path = listed_path(name->second);
        // Skips keys that have no ObjectPath form and those not below the prefix. A page can
        // therefore end up empty and still carry a token for the next one.
        if (!path || !path->is_below(prefix)) continue;
        page.objects.push_back(self->meta_from_resource(*path, item));
      }
    }
    if (auto next = doc->fields.find("nextPageToken"); next != doc->fields.end()) page.next_token = next->second;
    return page;
  });
}

Result<void> GcsStore::delete_object(const ObjectPath& path) {
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(HttpRequest{"DELETE", object_url(path.text()), {}, {}}, "DELETE", path.text()));
  const HttpResponse& r = sent.response;
  // A 404 after an attempt with an unknown outcome most likely means that attempt deleted the
  // object, so it counts as success. On a request with no such attempt, 404 is reported as not
  // found.
  if (r.status == 204 || r.status == 200 || (r.status == 404 && sent.earlier_attempt_ambiguous)) return {};
  return std::unexpected(status_error(subject(), "DELETE", path.text(), r.status, ""));
}

// The service copies within the bucket, so no content passes through this process. No generation
// condition is sent, so an existing destination is replaced.
Result<void> GcsStore::copy(const ObjectPath& from, const ObjectPath& to) {
  const std::string url = fmt::format("{}/copyTo/b/{}/o/{}", object_url(from.text()), uri_encode(config_.bucket, false),
                                      uri_encode(to.text(), false));
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(HttpRequest{"POST", url, {{"content-type", "application/json"}},
                                                         base::Bytes::copy_of("{}")},
                                             "COPY", from.text()));
  const HttpResponse& r = sent.response;
  if (r.status == 200) return {};
  // A 404 is blamed on the source key, since that is the object that has to exist; other failures
  // name the destination.
  return std::unexpected(status_error(subject(), "COPY", r.status == 404 ? from.text() : to.text(), r.status, ""));
}

// The error leaves out the path and the content, so neither reaches a message.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the service-account key file");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Picks the key source by precedence: the URI's service_account, then the first path variable that
// is set, then the inline JSON in GOOGLE_SERVICE_ACCOUNT_KEY. A key file therefore replaces inline
// JSON when both are given.
std::expected<GcsConfig, std::string> gcs_config(const CloudSettings& settings, const EnvLookup& env) {
  GcsConfig config;
  config.bucket = settings.bucket;
  if (config.bucket.empty()) return std::unexpected("missing bucket name");
  config.http.proxy = ProxySettings::from_env();
  std::optional<std::string> key_path =
      first_of(env, {"SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_APPLICATION_CREDENTIALS"});
  if (settings.service_account) key_path = settings.service_account;
  std::optional<std::string> key_json = env("GOOGLE_SERVICE_ACCOUNT_KEY");
  if (key_path) {
    auto text = read_file(*key_path);
    if (!text) return std::unexpected(text.error());
    key_json = std::move(*text);
  }
  if (auto emulator = env("GOOGLE_STORAGE_EMULATOR_HOST")) {
    // An emulator is local by nature: plain HTTP is expected and no credential is sent to it.
    std::string url = *emulator;
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
    auto endpoint = parse_endpoint(url, true);
    if (!endpoint) return std::unexpected(endpoint.error());
    // base_path has no trailing slash, so the "/storage/v1" and "/upload" paths can be appended
    // directly. User-info in the variable is dropped, as origin() does not include it.
    config.base_url = endpoint->origin() + endpoint->base_path;
    // Returning here leaves config.key unset, which is what keeps GcsStore from creating a token
    // source, and it also skips the demand for credentials below.
    return config;
  }
  if (!key_json) {
    return std::unexpected(
        "missing credentials: set SERVICE_ACCOUNT (or the URI's service_account) to a service-account key file");
  }
  auto key = parse_service_account_key(*key_json);
  if (!key) return std::unexpected(key.error());
  config.key = std::move(*key);
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, std::string> make_gcs_store(GcsConfig config) {
  return std::make_shared<GcsStore>(std::move(config));
}

}  // namespace korvel::store::cloud
