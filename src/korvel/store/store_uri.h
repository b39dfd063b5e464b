// Opening a namespace from its URI: memory://<ns>, file://<dir>?ns=<ns>,
// s3://<bucket>[/<prefix>]?ns=<ns>, gs://<bucket>[/<prefix>]?ns=<ns> and
// az://<account>/<container>[/<prefix>]?ns=<ns>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/core/core_error.h"
#include "korvel/store/cloud_backend.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/store/object_store.h"

namespace korvel::store {

// Every URI an error carries has lost its user-info and the values of query keys the parser does
// not read, so that no credential reaches a message.
class UriError {
 public:
  struct UnsupportedScheme {
    std::string uri;
    friend bool operator==(const UnsupportedScheme&, const UnsupportedScheme&) = default;
  };
  struct InvalidUri {
    std::string uri;
    std::string reason;
    friend bool operator==(const InvalidUri&, const InvalidUri&) = default;
  };
  struct MissingParam {
    std::string param;
    std::string uri;
    friend bool operator==(const MissingParam&, const MissingParam&) = default;
  };
  struct BadNamespace {
    std::string name;
    std::string reason;
    friend bool operator==(const BadNamespace&, const BadNamespace&) = default;
  };
  struct BackendOpen {
    std::string error;
    std::string uri;
    friend bool operator==(const BackendOpen&, const BackendOpen&) = default;
  };
  using Kind = std::variant<UnsupportedScheme, InvalidUri, MissingParam, BadNamespace, BackendOpen>;

  UriError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)
  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  std::string display() const;
  friend bool operator==(const UriError&, const UriError&) = default;

 private:
  Kind kind_;
};

struct StoreLocation {
  std::shared_ptr<ObjectStore> store;
  NamespacePaths paths;
};

// 1 to 63 bytes of [a-z0-9-], the first of [a-z0-9]; the failure is CoreError InvalidId.
core::Result<std::string> validate_namespace(std::string_view name);

// Parses `uri`, validates its namespace and opens the store. Only file:// touches the file system:
// it creates the directory and its .korvel directory.
std::expected<StoreLocation, UriError> parse_store_uri(std::string_view uri);

}  // namespace korvel::store
