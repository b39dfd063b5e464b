// Version 0 of a namespace that has no manifest yet: body, pointer and manifest/current.json,
// written in the same order as every later version.
#pragma once

#include "korvel/base/uuid.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// Fails with Precondition "namespace '<ns>' already bootstrapped: pointer <key> exists" when
// pointer 0 is there already, unless it is our own put whose reply was lost.
core::StorageResult<CurrentManifest> bootstrap_namespace(const NamespaceContext& ns, const base::Uuid& writer_id);

}  // namespace korvel::storage
