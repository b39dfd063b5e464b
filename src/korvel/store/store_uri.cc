/*
 * Turns a store URI into an opened store plus the paths of one namespace in it. parse_store_uri
 * picks the opener by scheme; each opener checks the URI and its namespace before it touches a
 * backend, and cloud URIs are first parsed into settings by parse_cloud_uri, which opens nothing.
 * Failures come back as a UriError holding a redacted form of the input, which is computed early
 * so that later errors can reuse it.
 */
#include "korvel/store/store_uri.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

#include "korvel/store/cloud/cloud_env.h"
#include "korvel/store/local_store.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/store_uri_internal.h"
#include "korvel/store/store_uri_text.h"

namespace korvel::store {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Takes the place of an empty prefix in cloud URIs; memory and file stores pass an empty prefix
// instead.
constexpr std::string_view kDefaultRootPrefix = "tenants";

// Each list serves twice: read_query ignores keys outside it, and redact_uri receives it when the
// URI is prepared for messages. A new key needs an entry here and a branch in read_query.
constexpr std::array<std::string_view, 2> kFileKeys = {"ns", "namespace"};
constexpr std::array<std::string_view, 6> kS3Keys = {"ns", "namespace", "region", "endpoint", "allow_http",
                                                    "connect_timeout_ms"};
constexpr std::array<std::string_view, 4> kGcsKeys = {"ns", "namespace", "service_account", "connect_timeout_ms"};
constexpr std::array<std::string_view, 6> kAzureKeys = {"ns",         "namespace",    "endpoint",
                                                       "allow_http", "use_emulator", "connect_timeout_ms"};

// Returns std::unexpected rather than a full std::expected, so one helper fits functions with
// different success types.
template <class K>
std::unexpected<UriError> fail(K kind) {
  return std::unexpected(UriError(UriError::Kind(std::move(kind))));
}

// The match is exact and case-sensitive: "TRUE" and "on" count as false.
bool is_true(const std::string& v) { return v == "1" || v == "yes" || v == "true"; }

// Only the ends are trimmed: "/a//b/" becomes "a//b", and a text of slashes alone becomes empty.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The values of the scheme's keys; a key given twice keeps its last value.
struct QueryValues {
  // The timeout stays text here; parse_cloud_uri checks it later.
  std::optional<std::string> ns, region, endpoint, service_account, connect_timeout_ms;
  bool allow_http = false, use_emulator = false;
};

QueryValues read_query(std::string_view query, std::span<const std::string_view> keys) {
  QueryValues out;
  // The flags are kept as text until the loop ends so that the last value wins for them too:
  // "allow_http=1&allow_http=no" gives false.
  std::optional<std::string> allow_http, use_emulator;
  for (auto& [key, value] : parse_form_query(query)) {
    if (std::find(keys.begin(), keys.end(), std::string_view(key)) == keys.end()) continue;
    // Both spellings fill the same slot, so "ns=a&namespace=b" selects "b".
    if (key == "ns" || key == "namespace") out.ns = std::move(value);
    else if (key == "region") out.region = std::move(value);
    else if (key == "endpoint") out.endpoint = std::move(value);
    else if (key == "service_account") out.service_account = std::move(value);
    else if (key == "connect_timeout_ms") out.connect_timeout_ms = std::move(value);
    else if (key == "allow_http") allow_http = std::move(value);
    else if (key == "use_emulator") use_emulator = std::move(value);
  }
  out.allow_http = allow_http && is_true(*allow_http);
  out.use_emulator = use_emulator && is_true(*use_emulator);
  return out;
}

// A namespace that is absent and one that is malformed are separate errors: the first names the
// parameter, the second shows the masked name with the reason.
std::expected<std::string, UriError> checked_namespace(const std::optional<std::string>& ns, const std::string& shown_uri) {
  if (!ns) return fail(UriError::MissingParam{"ns", shown_uri});
  auto valid = validate_namespace(*ns);
  if (!valid) return fail(UriError::BadNamespace{redact_namespace(*ns), valid.error().display()});
  return std::move(*valid);
}

std::expected<StoreLocation, UriError> open_memory(std::string_view uri) {
  const std::string_view name = uri.substr(std::string_view("memory://").size());
  if (name.empty()) {
    return fail(UriError::InvalidUri{redact_uri(uri, {}), "memory:// requires a namespace (e.g. memory://acme)"});
  }
  auto valid = validate_namespace(name);
  if (!valid) return fail(UriError::BadNamespace{redact_namespace(name), valid.error().display()});
  return StoreLocation{std::make_shared<MemoryObjectStore>(), NamespacePaths("", std::move(*valid))};
}

std::expected<StoreLocation, UriError> open_file(std::string_view uri) {
  const std::string shown = redact_uri(uri, kFileKeys);
  const std::string_view rest = uri.substr(std::string_view("file://").size());
  if (rest.empty()) {
    return fail(UriError::InvalidUri{
        shown, "file:// requires a directory path (e.g. file:///var/lib/korvel?ns=acme or file://./data?ns=acme)"});
  }
  const std::size_t q = rest.find('?');
  if (q == 0) return fail(UriError::InvalidUri{shown, "file:// path is empty"});
  const std::string dir(rest.substr(0, q));
  // The npos test is needed because npos + 1 wraps to 0, which would read the whole path as a
  // query.
  const QueryValues query = read_query(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1), kFileKeys);
  // The namespace is checked before any directory is made, so a URI refused here leaves nothing on
  // disk.
  auto ns = checked_namespace(query.ns, shown);
  if (!ns) return std::unexpected(ns.error());

  auto backend_error = [&](const StoreError& e) { return fail(UriError::BackendOpen{e.display(), shown}); };
  // The root comes before its ".korvel" child, so an error names the directory that could not be
  // made. Directories that already exist are no error, which lets a store be opened again.
  for (const std::filesystem::path& d : {std::filesystem::path(dir), std::filesystem::path(dir) / ".korvel"}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) {
      return backend_error(StoreError::generic(LocalFileObjectStore::kName,
                                               fmt::format("cannot create {}: {}", d.string(), os_error_text(ec.value()))));
    }
  }
  auto store = LocalFileObjectStore::open(dir);
  if (!store) return backend_error(store.error());
  return StoreLocation{std::move(*store), NamespacePaths("", std::move(*ns))};
}

// The backend is opened only once the whole URI has parsed. Its error is plain text, so it is
// wrapped here together with the redacted URI.
std::expected<StoreLocation, UriError> open_cloud(std::string_view uri, CloudScheme scheme) {
  auto parsed = parse_cloud_uri(uri, scheme);
  if (!parsed) return std::unexpected(parsed.error());
  auto store = open_cloud_backend(parsed->settings);
  if (!store) return fail(UriError::BackendOpen{store.error(), parsed->shown_uri});
  return StoreLocation{std::move(*store), std::move(parsed->paths)};
}

}  // namespace

std::expected<CloudUri, UriError> parse_cloud_uri(std::string_view uri, CloudScheme scheme) {
  // The arrays differ in length and so in type; the explicit spans give the branches of the
  // conditional one common type.
  const std::span<const std::string_view> keys = scheme == CloudScheme::S3    ? std::span<const std::string_view>(kS3Keys)
                                                 : scheme == CloudScheme::Gcs ? std::span<const std::string_view>(kGcsKeys)
                                                                              : std::span<const std::string_view>(kAzureKeys);
  const std::string shown = redact_uri(uri, keys);
  auto url = parse_url(uri);
  if (!url) return fail(UriError::InvalidUri{shown, url.error()});
  if (url->host.empty()) {
    const char* reason = scheme == CloudScheme::S3    ? "s3:// requires a bucket name"
                         : scheme == CloudScheme::Gcs ? "gs:// requires a bucket name"
                                                      : "az:// requires a storage account";
    return fail(UriError::InvalidUri{shown, reason});
  }
  // This view, and the prefix cut from it, point into the parsed URL, which must stay alive until
  // the paths are built at the end.
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  CloudSettings settings;
  settings.scheme = scheme;
  settings.bucket = url->host;
  std::string_view prefix = path;
  if (scheme == CloudScheme::Azure) {
    if (path.empty()) {
      return fail(UriError::InvalidUri{shown, "az:// requires a container: `az://<account>/<container>?ns=<ns>`"});
    }
    const std::size_t slash = path.find('/');
    settings.container = std::string(path.substr(0, slash));
    prefix = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (prefix.empty()) prefix = kDefaultRootPrefix;

  const QueryValues query = read_query(url->query.value_or(""), keys);
  auto ns = checked_namespace(query.ns, shown);
  if (!ns) return std::unexpected(ns.error());
  settings.region = query.region;
  settings.endpoint = query.endpoint;
  settings.service_account = query.service_account;
  settings.allow_http = query.allow_http;
  settings.use_emulator = query.use_emulator;
  settings.connect_timeout_ms = query.connect_timeout_ms;
  // A bad value is the URI's fault, so it is refused here rather than when the store is built.
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The lookup passed in finds nothing, so only the URI's own value is judged and no environment
  // setting can make the parse fail. The result is used just for its error; the settings keep the
  // text.
  if (auto timeout = cloud::connect_timeout_setting(query.connect_timeout_ms, no_env); !timeout) {
    return fail(UriError::InvalidUri{shown, timeout.error()});
  }

  return CloudUri{std::move(settings), NamespacePaths(trim_slashes(prefix), std::move(*ns)), shown};
}

// The visitor needs a lambda for each kind of UriError. It prints the stored texts as they are, so
// they must be redacted before the error is built.
std::string UriError::display() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedScheme& e) {
            return fmt::format(
                "unsupported URI scheme '{}'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
                "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
                e.uri);
          },
          [](const InvalidUri& e) { return fmt::format("invalid URI '{}': {}", e.uri, e.reason); },
          [](const MissingParam& e) { return fmt::format("URI '{}' is missing required parameter: {}", e.uri, e.param); },
          [](const BadNamespace& e) { return fmt::format("bad namespace '{}': {}", e.name, e.reason); },
          [](const BackendOpen& e) { return fmt::format("failed to open backend for '{}': {}", e.uri, e.error); },
      },
      kind_);
}

core::Result<std::string> validate_namespace(std::string_view name) {
  // The messages show the text with any user-info and query values masked. The characters are
  // judged on that text too, so that none from a masked part is ever named; masking changes only
  // texts that are invalid anyway, so the verdict is the same.
  const std::string shown = redact_namespace(name);
  // Length is measured in bytes on the raw name, since masking may change it. This check also
  // comes first so that an empty name is refused before its first character is looked at.
  if (name.empty() || name.size() > 63) {
    return std::unexpected(core::CoreError::invalid_id(fmt::format("namespace '{}' has invalid length (1..=63)", shown)));
  }
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character has a stricter rule than the rest: "-a" is refused, while "a-" passes.
  if (!lower_or_digit(shown.front())) {
    return std::unexpected(core::CoreError::invalid_id(fmt::format("namespace '{}' must start with [a-z0-9]", shown)));
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (lower_or_digit(shown[i]) || shown[i] == '-') continue;
    // Name the whole offending character, even when it takes several bytes.
    std::size_t len = 1;
    while (i + len < shown.size() && (static_cast<unsigned char>(shown[i + len]) & 0xC0) == 0x80) ++len;
    // Stops at the first character that is not allowed, so the message names one even if there are
    // more.
    return std::unexpected(core::CoreError::invalid_id(fmt::format(
        "namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])", shown, shown.substr(i, len))));
  }
  return std::string(name);
}

std::expected<StoreLocation, UriError> parse_store_uri(std::string_view uri) {
  if (uri.starts_with("memory://")) return open_memory(uri);
  if (uri.starts_with("file://")) return open_file(uri);
  if (uri.starts_with("s3://")) return open_cloud(uri, CloudScheme::S3);
  if (uri.starts_with("gs://")) return open_cloud(uri, CloudScheme::Gcs);
  if (uri.starts_with("az://")) return open_cloud(uri, CloudScheme::Azure);
  // The namespace keys are common to every scheme and never secret.
  return fail(UriError::UnsupportedScheme{redact_uri(uri, kFileKeys)});
}

}  // namespace korvel::store
