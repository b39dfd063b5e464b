// The error of the vault layer. A walk failure keeps its cause for debugging, but only the
// outermost message is ever shown.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvel::vault {

class VaultError {
 public:
  enum class Kind {
    Io,       // a directory could not be listed: the operating system's message
    Reading,  // a note could not be read or is not UTF-8: "reading {path}", the cause beneath it
  };

  static VaultError io(std::string message) { return VaultError(Kind::Io, std::move(message), {}); }
  static VaultError reading(std::string path, std::string cause) {
    return VaultError(Kind::Reading, std::move(path), std::move(cause));
  }

  Kind kind() const { return kind_; }
  // Io: the message; Reading: the full path of the note.
  const std::string& subject() const { return subject_; }
  // Reading: the I/O error beneath ("stream did not contain valid UTF-8" for bad text).
  const std::string& cause() const { return cause_; }

  // Io: the message itself; Reading: "reading {path}" (the cause is not appended).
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
