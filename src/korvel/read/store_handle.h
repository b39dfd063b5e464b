// An opened object store together with an identity that no other store opened in this process
// shares. Process-wide caches key their entries by it, so two clients whose namespace names and
// manifest versions coincide (two memory stores, two directories with the same namespace) never
// see each other's data.
#pragma once

#include <cstdint>
#include <memory>

#include "korvel/store/object_store.h"

namespace korvel::read {

struct StoreHandle {
  std::shared_ptr<store::ObjectStore> store;
  std::uint64_t identity = 0;

  // Wraps a freshly opened store under a new identity (1, 2, 3, ... in opening order).
  static StoreHandle open(std::shared_ptr<store::ObjectStore> opened);
};

}  // namespace korvel::read
