/*
 * Turns object store calls into signed requests to the Blob service. A request is described by an
 * AzureCall and sent through AzureStore::execute, which dates and signs it and returns the HTTP
 * answer, whose status the calling method then judges. Uploads in parts go through AzureMultipart,
 * which stages blocks in put_part and makes them one blob in complete; it shares ownership of the
 * store, as list's page fetcher does. Setup runs in two steps: azure_config merges settings and
 * environment, then make_azure_store parses the endpoint and builds the store under a shared_ptr.
 */
#include "korvel/store/cloud/azure_store.h"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "korvel/base/base64.h"
#include "korvel/store/cloud/azure_shared_key.h"
#include "korvel/store/cloud/cloud_common.h"
#include "korvel/store/cloud/conditional_put.h"
#include "korvel/store/cloud/endpoint.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

constexpr std::string_view kStoreName = "Azure";
// Sent as x-ms-version with each request, so it fixes the headers and XML forms that the parsing
// below relies on.
constexpr std::string_view kApiVersion = "2021-12-02";

using Query = std::vector<std::pair<std::string, std::string>>;

// A request before signing. Query names and values stay raw here, because the signature takes them
// raw while the URL takes them encoded. execute adds the date, version and authorization headers,
// so callers leave those out.
struct AzureCall {
  std::string method;
  std::string blob;  // empty for a container-level request
  Query query;
  Headers headers;
  base::Bytes body;
};

// Gives the current time in the 29-character HTTP form, which fits the 40-byte buffer. gmtime_r
// fills a local struct, so requests built on several threads don't share one.
std::string http_date_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Encodes names and values for the URL and leaves the Query itself untouched for signing. An empty
// query gives an empty string, with no lone question mark.
std::string query_string(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    out += out.empty() ? "?" : "&";
    out += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  return out;
}

class AzureStore;

// One upload in parts, open until complete or abort sets finished_. Parts may be staged from
// several threads and in any order, but each put_part must have returned before complete is
// called, since complete commits just the parts recorded by then.
class AzureMultipart final : public MultipartUpload {
 public:
  AzureMultipart(std::shared_ptr<AzureStore> store, ObjectPath path, std::string nonce)
      : store_(std::move(store)), path_(std::move(path)), nonce_(std::move(nonce)) {}
  Result<void> put_part(std::size_t index, base::Bytes data) override;
  Result<PutResult> complete() override;
  Result<void> abort() override;

 private:
  // Every id of a blob must have the same length; the nonce keeps two uploads to one name apart.
  std::string block_id(std::size_t index) const {
    // Zero padding gives the fixed length: a 16-digit nonce, a dash and 10 digits make 27 bytes,
    // which encode to 36 base64 characters without padding. Index 7 ends in 0000000007.
    const std::string raw = fmt::format("{}-{:010}", nonce_, index);
    return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }
  Result<void> check_open() const;

  std::shared_ptr<AzureStore> store_;  // kept alive while the upload is
  ObjectPath path_;
  std::string nonce_;
  // Guards staged_ and finished_. It is not held while a block or the block list is being sent.
  std::mutex mu_;
  // Indexes of the parts the service has accepted. Sending an index again leaves one entry, so the
  // size counts distinct parts.
  std::map<std::size_t, bool> staged_;
  bool finished_ = false;
};

// Must be owned by a shared_ptr, because put_multipart and list call shared_from_this, which
// throws otherwise.
class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  // http_ is built from the member config_, not from the moved-from parameter. This works because
  // config_ is declared before http_ and so is initialized first.
  AzureStore(AzureConfig config, Endpoint endpoint)
      : config_(std::move(config)), endpoint_(std::move(endpoint)), http_(config_.http) {}

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    // One generator per thread, so concurrent calls need no lock. No request is sent here; the
    // first one goes out with the first part.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::make_unique<AzureMultipart>(shared_from_this(), path, fmt::format("{:016x}", rng()));
  }
  Result<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  using ObjectStore::get;
  Result<std::vector<base::Bytes>> get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges) override {
    // The helper calls back into get() from several threads at once, so get() must not change the
    // store's own state without a lock.
    return coalesced_get_ranges(*this, path, ranges);
  }
  Result<ObjectMeta> head(const ObjectPath& path) override;
  std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) override;
  Result<void> delete_object(const ObjectPath& path) override;
  Result<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  std::string display() const override { return fmt::format("MicrosoftAzure({}/{})", config_.account, config_.container); }
  std::string debug() const override {
    // The account key is left out of this text.
    return fmt::format("MicrosoftAzure {{ account: {}, container: {}, endpoint: {} }}", config_.account,
                       config_.container, endpoint_.origin() + endpoint_.base_path);
  }

  RequestSubject subject() const { return {kStoreName, config_.container}; }
  std::expected<RetriedResponse, StoreError> execute(const AzureCall& call, std::string_view operation);
  std::string blob_path(std::string_view blob) const {
    // The result serves both as the URL path and as the path that is signed, so the two can't
    // differ in encoding. With base path /acct, container data and no blob it gives /acct/data.
    std::string p = endpoint_.base_path + "/" + uri_encode(config_.container, false);
    if (!blob.empty()) p += "/" + uri_encode(blob, true);
    return p;
  }
  std::string blob_url(std::string_view blob) const { return endpoint_.origin() + blob_path(blob); }

 private:
  Result<PutResult> put_with_condition(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                                       const std::optional<Update>& update);
  ObjectMeta meta_from(const ObjectPath& path, const HttpResponse& r) const;

  AzureConfig config_;
  Endpoint endpoint_;
  HttpClient http_;
};

// Read from a header rather than the XML error body, so it also works for HEAD answers, which have
// no body.
std::string error_code(const HttpResponse& r) { return r.header("x-ms-error-code").value_or(""); }

// Returns whatever HTTP answer arrives, error statuses included; an error result here means that
// no usable answer came back. The caller must check the status.
std::expected<RetriedResponse, StoreError> AzureStore::execute(const AzureCall& call, std::string_view operation) {
  const std::string path = blob_path(call.blob);
  const std::string url = endpoint_.origin() + path + query_string(call.query);
  // A factory rather than a finished request, so that a retry can be built with a fresh date and a
  // signature to match. It copies the headers and body, which leaves the call intact for another
  // attempt.
  auto make = [&] {
    Headers headers = call.headers;
    // The signature covers the x-ms-* headers, so these two must be in place before signing. The
    // authorization header can only follow, as it holds the result.
    headers.emplace_back("x-ms-date", http_date_now());
    headers.emplace_back("x-ms-version", std::string(kApiVersion));
    SharedKeyRequest signing{call.method, path, call.query, &headers, call.body.size()};
    const std::string authorization = shared_key_authorization(signing, config_.account, config_.key);
    headers.emplace_back("authorization", authorization);
    return HttpRequest{call.method, url, std::move(headers), call.body};
  };
  auto sent = send_with_retry(http_, config_.retry, make);
  if (!sent) return std::unexpected(transport_failure(subject(), operation, call.blob, sent.error()));
  return std::move(*sent);
}

// Fills what the headers of GET and HEAD answers share. The size is left to the caller: head reads
// it from content-length, and get leaves it to download_result. A missing or unreadable date gives
// a default Timestamp.
ObjectMeta AzureStore::meta_from(const ObjectPath& path, const HttpResponse& r) const {
  ObjectMeta meta;
  meta.location = path;
  if (auto lm = r.header("last-modified")) meta.last_modified = parse_http_date(*lm).value_or(Timestamp());
  meta.e_tag = r.header("etag");
  meta.version = r.header("x-ms-version-id");
  return meta;
}

Result<PutResult> AzureStore::put_with_condition(const ObjectPath& path, base::Bytes data, const WriteCondition& cond,
                                                 const std::optional<Update>& update) {
  AzureCall call{"PUT", path.text(), {}, {{"x-ms-blob-type", "BlockBlob"}}, std::move(data)};
  if (cond.kind == WriteCondition::Kind::kAbsent) call.headers.emplace_back("If-None-Match", "*");
  if (cond.kind == WriteCondition::Kind::kMatches) call.headers.emplace_back("If-Match", cond.value);
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "PUT"));
  const HttpResponse& r = sent.response;
  if (r.status == 201) return PutResult{r.header("etag"), r.header("x-ms-version-id")};
  // With If-Match, a blob that has vanished answers 404, which also means that the expected
  // version is gone. Without a condition, 409 and 412 fall through to a plain status error.
  const bool conflict = r.status == 409 || r.status == 412 || (r.status == 404 && cond.kind == WriteCondition::Kind::kMatches);
  if (conflict && cond.kind != WriteCondition::Kind::kNone) {
    const std::string detail = status_text(subject(), "PUT", path.text(), r.status, error_code(r));
    // Passes on whether an earlier attempt's outcome is unknown, since such an attempt may have
    // written the blob and caused this very conflict. The head callback lets the current blob be
    // looked up.
    return std::unexpected(condition_conflict(kStoreName, update, path, detail, sent.earlier_attempt_ambiguous,
                                              [&] { return head(path); }));
  }
  return std::unexpected(status_error(subject(), "PUT", path.text(), r.status, error_code(r)));
}

Result<PutResult> AzureStore::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  return put_with_mode(mode, AtomicField::kETag, path, [&] { return head(path); },
                       [&](const WriteCondition& cond, const std::optional<Update>& update) {
                         return put_with_condition(path, std::move(data), cond, update);
                       });
}

Result<GetResult> AzureStore::get(const ObjectPath& path, const GetOptions& options) {
  // Answers a read that has no bytes to fetch: head supplies the metadata and size, and
  // clamp_range checks the range against that size. It dereferences options.range, so both calls
  // below first make sure that a range was given.
  auto empty_read = [&]() -> Result<GetResult> {
    KORVEL_ASSIGN_OR_RETURN(auto meta, head(path));
    KORVEL_ASSIGN_OR_RETURN(auto range, clamp_range(*options.range, meta.size, std::string(kStoreName), path));
    return GetResult{base::Bytes(), std::move(meta), range};
  };
  // The header's last byte is inclusive, so an empty range can't be written: start 5 and end 5
  // would become bytes=5-4.
  if (options.range && options.range->start >= options.range->end) return empty_read();
  AzureCall call{"GET", path.text(), {}, {}, {}};
  if (options.range) {
    // The end is exclusive here and inclusive in the header, so start 0 and end 100 become
    // bytes=0-99.
    call.headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", options.range->start, options.range->end - 1));
  }
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "GET"));
  const HttpResponse& r = sent.response;
  // The service answers 416 when the range starts at or past the end of the blob. The blob's real
  // size then decides the result in clamp_range.
  if (r.status == 416 && options.range) return empty_read();
  if (r.status != 200 && r.status != 206) {
    return std::unexpected(status_error(subject(), "GET", path.text(), r.status, error_code(r)));
  }
  return download_result(subject(), path, r, meta_from(path, r), options.range);
}

Result<ObjectMeta> AzureStore::head(const ObjectPath& path) {
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(AzureCall{"HEAD", path.text(), {}, {}, {}}, "HEAD"));
  const HttpResponse& r = sent.response;
  if (r.status != 200) return std::unexpected(status_error(subject(), "HEAD", path.text(), r.status, error_code(r)));
  // A missing header becomes an empty string, which parse_u64 refuses, so an unknown length is an
  // error and not a size of 0.
  auto size = parse_u64(r.header("content-length").value_or(""));
  if (!size) {
    return std::unexpected(StoreError::generic(std::string(kStoreName),
                                               status_text(subject(), "HEAD", path.text(), r.status, "no object length")));
  }
  ObjectMeta meta = meta_from(path, r);
  meta.size = *size;
  return meta;
}

std::unique_ptr<ObjectLister> AzureStore::list(const ObjectPath& prefix) {
  // The fetcher keeps its own reference, so a lister may outlive the caller's handle to the store.
  auto self = shared_from_this();
  return paged_lister([self, prefix](const std::optional<std::string>& token) -> Result<ListPage> {
    Query q{{"restype", "container"},
            {"comp", "list"},
            {"prefix", list_prefix(prefix)},
            {"maxresults", std::to_string(self->config_.list_page_size)}};
    // The first page has no token; later pages send back the NextMarker of the page before.
    if (token) q.emplace_back("marker", *token);
    KORVEL_ASSIGN_OR_RETURN(auto sent, self->execute(AzureCall{"GET", "", std::move(q), {}, {}}, "LIST"));
    const HttpResponse& r = sent.response;
    if (r.status != 200) {
      return std::unexpected(status_error(self->subject(), "LIST", list_prefix(prefix), r.status, error_code(r)));
    }
    ListPage page;
    // The elements found below are views into the response body, which sent keeps alive until the
    // page is returned.
    const std::string_view doc = r.body.view();
    for (std::string_view blob : xml_elements(doc, "Blob")) {
      auto name = xml_value(blob, "Name");
      if (!name) continue;
      auto path = listed_path(*name);
      // Names that don't form a valid ObjectPath, or that don't lie below the prefix, are skipped
      // without failing the page.
      if (!path || !path->is_below(prefix)) continue;
      ObjectMeta meta;
      meta.location = std::move(*path);
      // Unlike head, a listing entry without a readable length is kept, with size 0.
      meta.size = parse_u64(xml_value(blob, "Content-Length").value_or("")).value_or(0);
      meta.last_modified = parse_http_date(xml_value(blob, "Last-Modified").value_or("")).value_or(Timestamp());
      meta.e_tag = xml_value(blob, "Etag");
      page.objects.push_back(std::move(meta));
    }
    auto next = xml_value(doc, "NextMarker");
    // The last page carries an empty NextMarker element, so an empty value means the end just as a
    // missing one does.
    if (next && !next->empty()) page.next_token = std::move(next);
    return page;
  });
}

Result<void> AzureStore::delete_object(const ObjectPath& path) {
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(AzureCall{"DELETE", path.text(), {}, {}, {}}, "DELETE"));
  const HttpResponse& r = sent.response;
  // A 404 counts as success only after an attempt whose outcome is unknown, since that attempt may
  // have deleted the blob. On a clean first try it is reported as not found.
  if (r.status == 202 || r.status == 200 || (r.status == 404 && sent.earlier_attempt_ambiguous)) return {};
  return std::unexpected(status_error(subject(), "DELETE", path.text(), r.status, error_code(r)));
}

Result<void> AzureStore::copy(const ObjectPath& from, const ObjectPath& to) {
  // The source is named by its full URL with an encoded path, and the request itself goes to the
  // target with an empty body.
  AzureCall call{"PUT", to.text(), {}, {{"x-ms-copy-source", blob_url(from.text())}}, {}};
  KORVEL_ASSIGN_OR_RETURN(auto sent, execute(call, "COPY"));
  const HttpResponse& r = sent.response;
  // These answers are reported as a missing source, so the error carries the source path; other
  // failures name the target.
  if (r.status == 404 || (r.status == 400 && error_code(r) == "CannotVerifyCopySource")) {
    return std::unexpected(StoreError::not_found(from.text(), status_text(subject(), "COPY", from.text(), r.status, error_code(r))));
  }
  if (r.status != 202 && r.status != 201) {
    return std::unexpected(status_error(subject(), "COPY", to.text(), r.status, error_code(r)));
  }
  // A copy may finish after its answer: wait until the target says it is done.
  for (std::string status = r.header("x-ms-copy-status").value_or("success"); status == "pending";) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KORVEL_ASSIGN_OR_RETURN(auto polled, execute(AzureCall{"HEAD", to.text(), {}, {}, {}}, "COPY"));
    status = polled.response.header("x-ms-copy-status").value_or("success");
  }
  return {};
}

// Reads finished_ without locking, so the caller must hold mu_.
Result<void> AzureMultipart::check_open() const {
  if (finished_) {
    return std::unexpected(StoreError::generic(std::string(kStoreName),
                                               fmt::format("multipart upload of {} is already finished", path_.text())));
  }
  return {};
}

Result<void> AzureMultipart::put_part(std::size_t index, base::Bytes data) {
  {
    // The lock covers only the check, so parts can upload side by side.
    std::lock_guard lock(mu_);
    KORVEL_TRY(check_open());
  }
  AzureCall call{"PUT", path_.text(), {{"comp", "block"}, {"blockid", block_id(index)}}, {}, std::move(data)};
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(call, "PUT BLOCK"));
  const HttpResponse& r = sent.response;
  if (r.status != 201) return std::unexpected(status_error(store_->subject(), "PUT BLOCK", path_.text(), r.status, error_code(r)));
  // The part is recorded only after the service has answered 201, so a failed part stays missing
  // and complete refuses to commit without it. It can be sent again under the same index, and so
  // the same block id.
  std::lock_guard lock(mu_);
  staged_[index] = true;
  return {};
}

Result<PutResult> AzureMultipart::complete() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    KORVEL_TRY(check_open());
    // Set before the lock is released, so a second complete or a later put_part is refused while
    // the commit is still under way. It stays set when the upload fails from here on.
    finished_ = true;
    count = staged_.size();
    // Indexes must run from 0 without gaps. With parts 0 and 2 staged the count is 2, and the loop
    // stops at the missing part 1.
    for (std::size_t i = 0; i < count; ++i) {
      if (!staged_.contains(i)) {
        return std::unexpected(StoreError::generic(
            std::string(kStoreName), fmt::format("multipart upload of {} is missing part {}", path_.text(), i)));
      }
    }
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of this list, not the order of upload, sets the order of the bytes in the blob. The
  // ids are rebuilt from the indexes, so block_id must give the same text as it did in put_part.
  for (std::size_t i = 0; i < count; ++i) body += fmt::format("<Latest>{}</Latest>", block_id(i));
  body += "</BlockList>";
  AzureCall call{"PUT", path_.text(), {{"comp", "blocklist"}}, {}, base::Bytes::copy_of(body)};
  KORVEL_ASSIGN_OR_RETURN(auto sent, store_->execute(call, "COMMIT BLOCKS"));
  const HttpResponse& r = sent.response;
  if (r.status != 201) {
    return std::unexpected(status_error(store_->subject(), "COMMIT BLOCKS", path_.text(), r.status, error_code(r)));
  }
  return PutResult{r.header("etag"), r.header("x-ms-version-id")};
}

// Sends no request; it only closes the upload to further parts and to complete.
Result<void> AzureMultipart::abort() {
  // Uncommitted blocks are invisible and the service drops them on its own.
  std::lock_guard lock(mu_);
  finished_ = true;
  return {};
}

}  // namespace

// The account name arrives in settings.bucket. Explicit settings win over the environment, but the
// two flags can only be switched on by them: an unset flag leaves the environment's value.
std::expected<AzureConfig, std::string> azure_config(const CloudSettings& settings, const EnvLookup& env) {
  AzureConfig config;
  config.account = settings.bucket;
  config.container = settings.container;
  if (config.account.empty() || config.container.empty()) return std::unexpected("missing account or container name");
  config.http.proxy = ProxySettings::from_env();
  std::optional<std::string> endpoint = env("AZURE_STORAGE_ENDPOINT");
  config.allow_http = env_true(env("AZURE_ALLOW_HTTP"));
  bool use_emulator = env_true(env("AZURE_STORAGE_USE_EMULATOR"));
  if (settings.endpoint) endpoint = settings.endpoint;
  if (settings.allow_http) config.allow_http = true;
  if (settings.use_emulator) use_emulator = true;

  std::optional<std::string> key =
      first_of(env, {"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_KEY", "AZURE_STORAGE_ACCESS_KEY"});
  // These defaults must come before the general endpoint below, or the emulator would never get
  // its local address. The account is part of the path here, not of the host name. An endpoint or
  // key already given is kept.
  if (use_emulator) {
    if (!endpoint) endpoint = fmt::format("http://127.0.0.1:10000/{}", config.account);
    if (!key) key = env("AZURE_STORAGE_EMULATOR_KEY").value_or(std::string(kEmulatorAccountKey));
  }
  if (!endpoint) endpoint = fmt::format("https://{}.blob.core.windows.net", config.account);
  if (!key) return std::unexpected("missing credentials: set AZURE_STORAGE_ACCOUNT_KEY");
  // The signature needs the raw key bytes, so a malformed key is refused here, before any request
  // is made.
  auto decoded = base::base64_decode(*key);
  if (!decoded) return std::unexpected("the account key is not valid base64");
  config.key = std::move(*decoded);
  config.endpoint = *endpoint;
  return config;
}

std::expected<std::shared_ptr<ObjectStore>, std::string> make_azure_store(AzureConfig config) {
  auto endpoint = parse_endpoint(config.endpoint, config.allow_http);
  if (!endpoint) return std::unexpected(endpoint.error());
  // config.endpoint has been parsed by now, so config can be moved. make_shared also sets up the
  // ownership that shared_from_this relies on.
  return std::make_shared<AzureStore>(std::move(config), std::move(*endpoint));
}

}  // namespace korvel::store::cloud
