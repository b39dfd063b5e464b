#include "korvel/vault/vault_error.h"

namespace korvel::vault {

std::string VaultError::display() const {
  switch (kind_) {
    case Kind::Io:
      return subject_;
    case Kind::Reading:
      return "reading " + subject_;
    case Kind::Walking:
      return "walking vault at " + subject_;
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
