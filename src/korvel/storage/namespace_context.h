// A namespace together with the store that holds it: what every manifest, WAL and snapshot
// operation of the write path receives.
#pragma once

#include <memory>

#include "korvel/core/storage_error.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/store/object_store.h"

namespace korvel::storage {

struct NamespaceContext {
  store::NamespacePaths paths;
  std::shared_ptr<store::ObjectStore> store;
};

// A store failure as the storage layer reports it. The kind (not found, already exists) is lost
// here, so callers that branch on it do so before converting.
inline core::StorageError object_store_error(const store::StoreError& e) {
  return core::StorageError::object_store(e.display());
}

}  // namespace korvel::storage
