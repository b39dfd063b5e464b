// The error of the vault layer. A walk failure keeps its cause for debugging, but only the
// outermost message is ever shown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace korvel::vault {

class VaultError {
 public:
  enum class Kind {
    Io,       // a directory could not be listed: the operating system's message
    Reading,  // a note could not be read or is not UTF-8: "reading {path}", the cause beneath it
    Walking,  // the walk of a load failed: "walking vault at {path}", the walk's message beneath it
    Scan,     // a prune scan failed: "scan {} nodes: {}" or "scan {} edges: {}"
    Storage,  // staging a write or an intermediate commit failed: the storage error's message
    // The graph building failed, or the load's final commit: the error's message, then how far
    // the load got
    Build,
    Commit,
  };

  static VaultError io(std::string message) { return VaultError(Kind::Io, std::move(message), {}); }
  static VaultError reading(std::string path, std::string cause) {
    return VaultError(Kind::Reading, std::move(path), std::move(cause));
  }

  static VaultError walking(std::string path, std::string cause) {
    return VaultError(Kind::Walking, std::move(path), std::move(cause));
  }
  static VaultError scan(std::string message) { return VaultError(Kind::Scan, std::move(message), {}); }
  static VaultError storage(std::string message) { return VaultError(Kind::Storage, std::move(message), {}); }
  static VaultError commit(std::string message, std::uint64_t committed_batches) {
    return VaultError(Kind::Commit, std::move(message), std::to_string(committed_batches));
  }
  // `message`: the display text of the build's own error; `committed_batches`: the intermediate
  // commits made before it, which stay.
  static VaultError build(std::string message, std::uint64_t committed_batches) {
    return VaultError(Kind::Build, std::move(message), std::to_string(committed_batches));
  }

  Kind kind() const { return kind_; }
  // Io, Scan, Storage, Build, Commit: the message; Reading, Walking: the path.
  const std::string& subject() const { return subject_; }
  // Reading: the I/O error beneath ("stream did not contain valid UTF-8" for bad text); Walking:
  // the walk's message; Build, Commit: the number of committed batches.
  const std::string& cause() const { return cause_; }

  // Io, Scan, Storage: the message itself; Reading: "reading {path}"; Walking: "walking vault at
  // {path}" (causes are not appended); Build, Commit: "{message} ({n} batches committed before
  // the failure stay committed; the rest of the load was rolled back)".
  std::string display() const;

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  VaultError(Kind kind, std::string subject, std::string cause)
      : kind_(kind), subject_(std::move(subject)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string subject_;
  std::string cause_;
};

template <class T>
using Result = std::expected<T, VaultError>;

}  // namespace korvel::vault
