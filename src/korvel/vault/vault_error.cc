#include "korvel/vault/vault_error.h"

namespace korvel::vault {

std::string VaultError::display() const {
  switch (kind_) {
    case Kind::Io:
      return subject_;
    case Kind::Reading:
      return "reading " + subject_;
  }
  return subject_;
}

}  // namespace korvel::vault
