/*
 * Reads, writes, lists and copies objects through signed S3 REST requests with XML answers, and
 * uploads large ones in parts. Each operation describes its request as an S3Call and passes it to
 * execute(), which builds the URL, signs every attempt and retries; the operation then maps the
 * status to a result or a StoreError. S3Multipart uses the same execute() and opens a server-side
 * upload only once a part of at least 5 MiB arrives. Its put_part calls may overlap, but they must
 * have returned before complete(), which reads the recorded tags without the lock.
 */
#include "korvel/store/cloud/s3_store.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "korvel/store/cloud/cloud_common.h"
#include "korvel/store/cloud/conditional_put.h"
#include "korvel/store/cloud/endpoint.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

constexpr std::string_view kStoreName = "S3";
// S3 refuses parts below this size except the last one.
constexpr std::size_t kMinPartSize = 5 * 1024 * 1024;

using Query = std::vector<std::pair<std::string, std::string>>;

struct S3Call {
  std::string method;
  std::string key;  // empty for a bucket-level request
  Query query;
  Headers headers;
  base::Bytes body;
};

class S3Store;

// mu_ guards the upload's state, while part bodies are sent without it so that large parts can
// travel in parallel. finished_ is set by complete() and abort() and never cleared, so a failed
// complete() cannot be repeated, though abort() can still follow it.
class S3Multipart final : public MultipartUpload {
 public:
  S3Multipart(std::shared_ptr<S3Store> store, ObjectPath path) : store_(std::move(store)), path_(std::move(path)) {}
  Result<void> put_part(std::size_t index, base::Bytes data) override;
  Result<PutResult> complete() override;
  Result<void> abort() override;

 private:
  Result<std::string> upload_id();
  Result<void> send_part(const std::string& upload_id, std::size_t index, const base::Bytes& data);

  std::shared_ptr<S3Store> store_;  // kept alive while the upload is
  ObjectPath path_;
  std::mutex mu_;
  std::optional<std::string> upload_id_;
  // The map's order puts the parts into the completion document by ascending number, as S3
  // requires.
  std::map<std::size_t, std::string> sent_;          // part index -> entity tag
  std::map<std::size_t, base::Bytes> held_back_;     // parts too small to send on their own
  bool finished_ = false;
};

// Must be owned by a shared_ptr: listings and uploads call shared_from_this() to keep the store
// alive for as long as they need it.
class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  S3Store(S3Config config, Endpoint endpoint)
      : config_(std::move(config)), endpoint_(std::move(endpoint)), http_(config_.http) {}

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return std::make_unique<S3Multipart>(shared_from_this(), path);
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
  std::string display() const override { return fmt::format("AmazonS3({})", config_.bucket); }
  std::string debug() const override {
    return fmt::format("AmazonS3 {{ bucket: {}, region: {}, endpoint: {} }}", config_.bucket, config_.region,
                       endpoint_.origin() + endpoint_.base_path);
  }

  RequestSubject subject() const { return {kStoreName, config_.bucket}; }
  std::expected<RetriedResponse, StoreError> execute(const S3Call& call, std::string_view operation);
  Result<PutResult> put_with_condition(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                                       const std::optional<Update>& update);

 private:
  std::string path_of(std::string_view key) const;
  ObjectMeta meta_from(const ObjectPath& path, const HttpResponse& r, std::uint64_t size) const;

  // Declared before http_, whose initializer reads config_.http after the constructor's argument
  // has been moved from.
  S3Config config_;
  Endpoint endpoint_;
  HttpClient http_;
};

std::string service_code(const HttpResponse& r) { return xml_value(r.body.view(), "Code").value_or(""); }

// With path-style addressing, bucket data and key a.txt add /data/a.txt to the base path. With
// virtual hosting the bucket is in the host name and only /a.txt is added. An empty key leaves a
// trailing slash, which addresses the bucket itself.
std::string S3Store::path_of(std::string_view key) const {
  std::string p = endpoint_.base_path;
  if (!config_.virtual_hosted) p += "/" + uri_encode(config_.bucket, false);
  p += "/" + uri_encode(key, true);
  return p;
}

std::expected<RetriedResponse, StoreError> S3Store::execute(const S3Call& call, std::string_view operation) {
  // The signature covers the host, so the signer and the URL must get this same string.
  const std::string host =
      config_.virtual_hosted ? config_.bucket + "." + endpoint_.authority : endpoint_.authority;
  const std::string canonical_uri = path_of(call.key);
  const std::string query = canonical_query(call.query);
  const std::string url = endpoint_.scheme + "://" + host + canonical_uri + (query.empty() ? "" : "?" + query);
  // Hashed once, outside make, because the body is the same for each attempt and only the signing
  // time changes.
  const std::string payload_hash = sha256_hex(call.body.span());
  auto make = [&] {
    // Signing happens at each send, so a retry after a long backoff does not carry a stale date.
    // The request's headers are then taken from signing, not from call, to include the signature.
    SigV4Request signing{call.method, host, canonical_uri, call.query, call.headers, payload_hash};
    sign_v4(signing, config_.credentials, config_.region, "s3", std::chrono::system_clock::now());
    // libcurl sets Host itself from the URL.
    Headers headers;
    for (auto& h : signing.headers) {
      if (h.first != "host") headers.push_back(std::move(h));
    }
    return HttpRequest{call.method, url, std::move(headers), call.body};
  };
  auto sent = send_with_retry(http_, config_.retry, make);
  if (!sent) return std::unexpected(transport_failure(subject(), operation, call.key, sent.error()));
  return std::move(*sent);
}

ObjectMeta S3Store::meta_from(const ObjectPath& path, const HttpResponse& r, std::uint64_t size) const {
  ObjectMeta meta;
  meta.location = path;
  meta.size = size;
  // A missing or unreadable date becomes a default Timestamp, while a missing tag or version stays
  // nullopt.
  if (auto lm = r.header("last-modified")) meta.last_modified = parse_http_date(*lm).value_or(Timestamp());
  meta.e_tag = r.header("etag");
  meta.version = r.header("x-amz-version-id");
  return meta;
}

Result<PutResult> S3Store::put_with_condition(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                                              const std::optional<Update>& update) {
  S3Call call{"PUT", path.text(), {}, {}, std::move(data)};
  // With if-none-match set to * the PUT succeeds only if the key does not exist; with if-match,
  // only while the object's tag is still cond.value.
  if (cond.kind == WriteCondition::Kind::kAbsent) call.headers.emplace_back("if-none-match", "*");
  if (cond.kind == WriteCondition::Kind::kMatches) call.headers.emplace_back("if-match", cond.value);
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "PUT"));
  const HttpResponse& r = sent.response;
  if (r.status == 200) return PutResult{r.header("etag"), r.header("x-amz-version-id")};
  // S3 answers 409 when a competing write gets in the way, and 404 under if-match when the object
  // to replace is gone; both count as a failed condition like 412. Without a condition the same
  // statuses are ordinary errors.
  const bool conflict = r.status == 412 || r.status == 409 || (r.status == 404 && cond.kind == WriteCondition::Kind::kMatches);
  if (conflict && cond.kind != WriteCondition::Kind::kNone) {
    const std::string detail = status_text(subject(), "PUT", path.text(), r.status, service_code(r));
    // After an ambiguous attempt the condition may have failed because of this very write, so the
    // flag goes along with a way to look at the current object.
    return std::unexpected(condition_conflict(kStoreName, update, path, detail, sent.earlier_attempt_ambiguous,
                                              [&] { return head(path); }));
  }
  return std::unexpected(status_error(subject(), "PUT", path.text(), r.status, service_code(r)));
}

Result<PutResult> S3Store::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  return put_with_mode(mode, AtomicField::kETag, path, [&] { return head(path); },
                       [&](const WriteCondition& cond, const std::optional<Update>& update) {
                         return put_with_condition(path, std::move(data), cond, update);
                       });
}

Result<GetResult> S3Store::get(const ObjectPath& path, const GetOptions& options) {
  // The end is exclusive, so 5 to 5 is empty, and written as bytes=5-4 it would not be a valid
  // range.
  if (options.range && (options.range->start >= options.range->end)) {
    // No HTTP range is empty: check the range against the object's size instead.
    KORVEL_ASSIGN_OR_RETURN(auto meta, head(path));
    KORVEL_ASSIGN_OR_RETURN(auto range, clamp_range(*options.range, meta.size, std::string(kStoreName), path));
    return GetResult{base::Bytes(), std::move(meta), range};
  }
  S3Call call{"GET", path.text(), {}, {}, {}};
  if (options.range) {
    // HTTP ranges include their last byte: start 0 and end 10 become bytes=0-9.
    call.headers.emplace_back("range", fmt::format("bytes={}-{}", options.range->start, options.range->end - 1));
  }
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "GET"));
  const HttpResponse& r = sent.response;
  // A 416 means that the range starts at or past the object's end. The size is fetched so that
  // clamp_range can decide between an error and an empty result.
  if (r.status == 416 && options.range) {
    KORVEL_ASSIGN_OR_RETURN(auto meta, head(path));
    KORVEL_ASSIGN_OR_RETURN(auto range, clamp_range(*options.range, meta.size, std::string(kStoreName), path));
    return GetResult{base::Bytes(), std::move(meta), range};
  }
  if (r.status == 200 || r.status == 206) return download_result(subject(), path, r, meta_from(path, r, 0), options.range);
  return std::unexpected(status_error(subject(), "GET", path.text(), r.status, service_code(r)));
}

Result<ObjectMeta> S3Store::head(const ObjectPath& path) {
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(S3Call{"HEAD", path.text(), {}, {}, {}}, "HEAD"));
  const HttpResponse& r = sent.response;
  if (r.status != 200) return std::unexpected(status_error(subject(), "HEAD", path.text(), r.status, ""));
  auto size = parse_u64(r.header("content-length").value_or(""));
  // An unknown length is an error, since a size of 0 would look like an empty object.
  if (!size) {
    return std::unexpected(StoreError::generic(
        std::string(kStoreName), fmt::format("HEAD {}/{}: no object length in the answer", config_.bucket, path.text())));
  }
  return meta_from(path, r, *size);
}

// Each call of the lambda fetches one page. It holds a reference to the store and its own copy of
// the prefix, so the lister does not depend on the caller keeping either.
std::unique_ptr<ObjectLister> S3Store::list(const ObjectPath& prefix) {
  auto self = shared_from_this();
  return paged_lister([self, prefix](const std::optional<std::string>& token) -> Result<ListPage> {
    Query q{{"list-type", "2"},
            {"prefix", list_prefix(prefix)},
            {"max-keys", std::to_string(self->config_.list_page_size)}};
    if (token) q.emplace_back("continuation-token", *token);
    KORVEL_ASSIGN_OR_RETURN(auto sent, self->execute(S3Call{"GET", "", std::move(q), {}, {}}, "LIST"));
    const HttpResponse& r = sent.response;
    if (r.status != 200) {
      return std::unexpected(status_error(self->subject(), "LIST", list_prefix(prefix), r.status, service_code(r)));
    }
    ListPage page;
    const std::string_view doc = r.body.view();
    for (std::string_view entry : xml_elements(doc, "Contents")) {
      auto key = xml_value(entry, "Key");
      if (!key) continue;
      auto path = listed_path(*key);
      // S3 matches prefixes as plain text, so keys that are not paths or not below the prefix are
      // dropped here. A page can therefore be empty while next_token still leads to more.
      if (!path || !path->is_below(prefix)) continue;
      ObjectMeta meta;
      meta.location = std::move(*path);
      meta.size = parse_u64(xml_value(entry, "Size").value_or("")).value_or(0);
      meta.last_modified = parse_iso_time(xml_value(entry, "LastModified").value_or("")).value_or(Timestamp());
      meta.e_tag = xml_value(entry, "ETag");
      page.objects.push_back(std::move(meta));
    }
    if (xml_value(doc, "IsTruncated") == "true") page.next_token = xml_value(doc, "NextContinuationToken");
    return page;
  });
}

Result<void> S3Store::delete_object(const ObjectPath& path) {
  // S3 answers a delete of a missing key with success; the store interface reports it missing.
  KORVEL_TRY(head(path));
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(S3Call{"DELETE", path.text(), {}, {}, {}}, "DELETE"));
  const HttpResponse& r = sent.response;
  // A 404 after an ambiguous attempt is taken as the effect of that attempt, so the object counts
  // as deleted.
  if (r.status == 204 || r.status == 200 || (r.status == 404 && sent.earlier_attempt_ambiguous)) return {};
  return std::unexpected(status_error(subject(), "DELETE", path.text(), r.status, service_code(r)));
}

Result<void> S3Store::copy(const ObjectPath& from, const ObjectPath& to) {
  S3Call call{"PUT", to.text(), {}, {}, {}};
  // The source names the bucket even with virtual hosting, because this header has no host to
  // carry it. No object data passes through the client; S3 copies on its side.
  call.headers.emplace_back("x-amz-copy-source", "/" + uri_encode(config_.bucket, false) + "/" + uri_encode(from.text(), true));
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "COPY"));
  const HttpResponse& r = sent.response;
  // A copy can fail after its 200 has been sent: the body then holds an error document.
  if (r.status == 200 && !xml_value(r.body.view(), "Code")) return {};
  // A 404 is reported against the source path, other failures against the target.
  if (r.status == 404) return std::unexpected(status_error(subject(), "COPY", from.text(), r.status, service_code(r)));
  return std::unexpected(status_error(subject(), "COPY", to.text(), r.status, service_code(r)));
}

// Opens the server-side upload on first use and returns the same id afterwards. The caller must
// hold mu_, which makes other first parts wait instead of opening a second upload. On failure
// upload_id_ stays unset, so the next large part tries again.
Result<std::string> S3Multipart::upload_id() {
  if (upload_id_) return *upload_id_;
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(S3Call{"POST", path_.text(), {{"uploads", ""}}, {}, {}}, "CREATE MULTIPART"));
  const HttpResponse& r = sent.response;
  auto id = xml_value(r.body.view(), "UploadId");
  if (r.status != 200 || !id) {
    return std::unexpected(status_error(store_->subject(), "CREATE MULTIPART", path_.text(), r.status, service_code(r)));
  }
  upload_id_ = *id;
  return *id;
}

Result<void> S3Multipart::send_part(const std::string& id, std::size_t index, const base::Bytes& data) {
  // Part numbers start at 1 in the protocol while indexes start at 0.
  S3Call call{"PUT", path_.text(), {{"partNumber", std::to_string(index + 1)}, {"uploadId", id}}, {}, data};
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(call, "PUT PART"));
  const HttpResponse& r = sent.response;
  auto etag = r.header("etag");
  if (r.status != 200 || !etag) {
    return std::unexpected(status_error(store_->subject(), "PUT PART", path_.text(), r.status, service_code(r)));
  }
  // Taken only once the request is done; a caller that already held mu_ would deadlock here.
  std::lock_guard lock(mu_);
  sent_[index] = *etag;
  return {};
}

Result<void> S3Multipart::put_part(std::size_t index, base::Bytes data) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (finished_) {
      return std::unexpected(StoreError::generic(std::string(kStoreName),
                                                 fmt::format("multipart upload of {} is already finished", path_.text())));
    }
    if (data.size() < kMinPartSize) {
      // Held until complete(): small uploads become one put, and a small last part is sent then.
      held_back_[index] = std::move(data);
      return {};
    }
    KORVEL_ASSIGN_OR_RETURN(id, upload_id());
  }
  return send_part(id, index, data);
}

Result<PutResult> S3Multipart::complete() {
  std::map<std::size_t, base::Bytes> held;
  std::optional<std::string> id;
  std::size_t count = 0;
  std::optional<std::size_t> missing;
  {
    std::lock_guard lock(mu_);
    if (finished_) {
      return std::unexpected(StoreError::generic(std::string(kStoreName),
                                                 fmt::format("multipart upload of {} is already finished", path_.text())));
    }
    finished_ = true;
    held = std::move(held_back_);
    id = upload_id_;
    // The indexes must run from 0 to count - 1 without a gap. With only parts 0 and 2, count is 2,
    // and the loop finds index 1 in neither map and reports it missing.
    count = sent_.size() + held.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (!sent_.contains(i) && !held.contains(i)) {
        missing = i;
        break;
      }
    }
  }
  // abort() locks mu_ itself, so it can be called only after the block above has released it. Its
  // result is dropped in favour of the error that led here.
  if (missing) {
    (void)abort();
    return std::unexpected(StoreError::generic(
        std::string(kStoreName), fmt::format("multipart upload of {} is missing part {}", path_.text(), *missing)));
  }
  // No part reached 5 MiB, so no upload was opened: the held parts are joined in index order and
  // written with one PUT. With no parts at all this writes an empty object.
  if (!id) {
    std::vector<std::uint8_t> joined;
    for (const auto& [i, part] : held) joined.insert(joined.end(), part.data(), part.data() + part.size());
    return store_->put(path_, base::Bytes::from_vector(std::move(joined)), Overwrite{});
  }
  for (const auto& [i, part] : held) {
    // Once an upload is open, only the last part may be small. Parts of 8, 1 and 8 MiB give a
    // count of 3 and hold back index 1; 1 + 1 is not 3, so the upload is aborted.
    if (i + 1 != count) {
      (void)abort();
      return std::unexpected(StoreError::generic(
          std::string(kStoreName), fmt::format("multipart upload of {}: part {} is below 5 MiB and not the last", path_.text(), i)));
    }
    KORVEL_TRY(send_part(*id, i, part));
  }
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& [i, etag] : sent_) {
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xml_escape(etag));
  }
  body += "</CompleteMultipartUpload>";
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(S3Call{"POST", path_.text(), {{"uploadId", *id}}, {},
                                                           base::Bytes::copy_of(body)},
                                                    "COMPLETE MULTIPART"));
  const HttpResponse& r = sent.response;
  // Completion errors can arrive inside a 200 answer.
  if (r.status == 200 && !xml_value(r.body.view(), "Code")) {
    auto etag = xml_value(r.body.view(), "ETag");
    // The finished object's tag is expected in the XML body, with the header as the fallback.
    return PutResult{etag ? etag : r.header("etag"), r.header("x-amz-version-id")};
  }
  return std::unexpected(status_error(store_->subject(), "COMPLETE MULTIPART", path_.text(), r.status, service_code(r)));
}

// Can be called repeatedly: nothing is sent if no upload was opened, and a 404 means that the
// upload is already gone.
Result<void> S3Multipart::abort() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    held_back_.clear();
    id = upload_id_;
  }
  if (!id) return {};
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(S3Call{"DELETE", path_.text(), {{"uploadId", *id}}, {}, {}}, "ABORT MULTIPART"));
  const HttpResponse& r = sent.response;
  if (r.status == 204 || r.status == 200 || r.status == 404) return {};
  return std::unexpected(status_error(store_->subject(), "ABORT MULTIPART", path_.text(), r.status, service_code(r)));
}

}  // namespace

std::expected<S3Config, std::string> s3_config(const CloudSettings& settings, const EnvLookup& env) {
  S3Config config;
  config.bucket = settings.bucket;
  config.region = first_of(env, {"AWS_REGION", "AWS_DEFAULT_REGION"}).value_or("us-east-1");
  config.endpoint = first_of(env, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"});
  config.allow_http = env_true(env("AWS_ALLOW_HTTP"));
  config.http.proxy = ProxySettings::from_env();
  config.http.ca_bundle = env("AWS_CA_BUNDLE");
  // Applied after the environment has been read, so that a region or endpoint in the settings
  // wins.
  if (settings.region) config.region = *settings.region;
  if (settings.endpoint) config.endpoint = *settings.endpoint;
  if (settings.allow_http) config.allow_http = true;
  // Without a custom endpoint the bucket always goes into the host name; with one, path-style is
  // used unless the variable asks otherwise. The choice needs the final endpoint, so it comes
  // after the overrides.
  config.virtual_hosted = config.endpoint ? env_true(env("AWS_VIRTUAL_HOSTED_STYLE_REQUEST")) : true;
  auto key_id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!key_id || !secret) return std::unexpected("missing credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  config.credentials = AwsCredentials{*key_id, *secret, env("AWS_SESSION_TOKEN")};
  if (config.bucket.empty()) return std::unexpected("missing bucket name");
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, std::string> make_s3_store(S3Config config) {
  // The default URL leaves the bucket out, because execute() puts it in front of the host when
  // virtual hosting is on.
  const std::string url = config.endpoint.value_or(fmt::format("https://s3.{}.amazonaws.com", config.region));
  auto endpoint = parse_endpoint(url, config.allow_http);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::make_shared<S3Store>(std::move(config), std::move(*endpoint));
}

}  // namespace korvel::store::cloud
