/*
 * Turns a VaultError into one line of text: the stored message alone, a path behind a fixed prefix
 * with any cause after a colon, or a message followed by how many batches stay committed.
 */
#include "korvel/vault/vault_error.h"

namespace korvel::vault {

std::string VaultError::display() const {
  switch (kind_) {
    case Kind::Io:
      return subject_;
    case Kind::Reading:
      return cause_.empty() ? "reading " + subject_ : "reading " + subject_ + ": " + cause_;
    case Kind::Walking:
      return cause_.empty() ? "walking vault at " + subject_ : "walking vault at " + subject_ + ": " + cause_;
    case Kind::Scan:
    case Kind::Storage:
      return subject_;
    case Kind::Build:
    case Kind::Commit:
      return subject_ + " (" + cause_ + " batches committed before the failure stay committed; the rest of the load was rolled back)";
  }
  return subject_;
}

}  // namespace korvel::vault
