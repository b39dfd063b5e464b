// The error of every storage operation. Errors of the layers underneath (object store, its
// paths, the operating system) are carried as their display text, since those layers sit above
// this one; the JSON and core errors are carried whole.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvel/core/core_error.h"
#include "korvel/core/json_error.h"

namespace korvel::core {

class StorageError {
 public:
  struct ObjectStore {
    std::string message_;
    friend bool operator==(const ObjectStore&, const ObjectStore&) = default;
  };
  struct Path {
    std::string message_;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Json {
    JsonError error_;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Io {
    std::string message_;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct ManifestCommitCas {
    std::uint64_t expected_ = 0;
    std::uint64_t found_ = 0;
    friend bool operator==(const ManifestCommitCas&, const ManifestCommitCas&) = default;
  };
  struct PointerResolveStale {
    friend bool operator==(const PointerResolveStale&, const PointerResolveStale&) = default;
  };
  struct Precondition {
    std::string message_;
    friend bool operator==(const Precondition&, const Precondition&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct ManifestNotFound {
    std::uint64_t version_ = 0;
    friend bool operator==(const ManifestNotFound&, const ManifestNotFound&) = default;
  };
  struct Fenced {
    std::uint64_t mine_ = 0;
    std::uint64_t current_ = 0;
    friend bool operator==(const Fenced&, const Fenced&) = default;
  };
  struct OrphanManifestBody {
    std::uint64_t version_ = 0;
    friend bool operator==(const OrphanManifestBody&, const OrphanManifestBody&) = default;
  };
  struct Corrupted {
    std::string path_;
    std::string detail_;
    friend bool operator==(const Corrupted&, const Corrupted&) = default;
  };
  struct Invariant {
    std::string message_;
    friend bool operator==(const Invariant&, const Invariant&) = default;
  };
  struct Core {
    CoreError error_;
    friend bool operator==(const Core&, const Core&) = default;
  };

  // Alternatives in the declared order of the variants.
  using Variant = std::variant<ObjectStore, Path, Json, Io, ManifestCommitCas, PointerResolveStale,
                               Precondition, Timeout, ManifestNotFound, Fenced, OrphanManifestBody,
                               Corrupted, Invariant, Core>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  StorageError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  // Wrapping at `return` of the core and JSON errors.
  StorageError(CoreError e) : value_(Core{std::move(e)}) {}   // NOLINT(google-explicit-constructor)
  StorageError(JsonError e) : value_(Json{std::move(e)}) {}   // NOLINT(google-explicit-constructor)

  static StorageError object_store(std::string m) { return ObjectStore{std::move(m)}; }
  static StorageError path(std::string m) { return Path{std::move(m)}; }
  static StorageError io(std::string m) { return Io{std::move(m)}; }
  static StorageError manifest_commit_cas(std::uint64_t expected, std::uint64_t found) {
    return ManifestCommitCas{expected, found};
  }
  static StorageError pointer_resolve_stale() { return PointerResolveStale{}; }
  static StorageError precondition(std::string m) { return Precondition{std::move(m)}; }
  static StorageError timeout() { return Timeout{}; }
  static StorageError manifest_not_found(std::uint64_t version) { return ManifestNotFound{version}; }
  static StorageError fenced(std::uint64_t mine, std::uint64_t current) { return Fenced{mine, current}; }
  static StorageError orphan_manifest_body(std::uint64_t version) { return OrphanManifestBody{version}; }
  static StorageError corrupted(std::string path, std::string detail) {
    return Corrupted{std::move(path), std::move(detail)};
  }
  static StorageError invariant(std::string m) { return Invariant{std::move(m)}; }

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  // The message users see, e.g. "writer fenced: local epoch 1, current epoch 2".
  std::string display() const;
  // Variant name with its fields, e.g. Fenced { mine: 1, current: 2 }.
  std::string debug(bool pretty = false) const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Variant value_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// `e` as an error met reading the stored object at `key`: damage reported at a stand-in path
// (one in angle brackets, as "<edges>", or none) takes the key, and an invariant broken by the
// object's bytes says whose bytes they were. Other errors, and damage already named after an
// object, are returned unchanged.
StorageError at_object(StorageError e, std::string_view key);

}  // namespace korvel::core
