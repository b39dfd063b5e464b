// The three kinds of manifest object and the plain store calls on them. Results keep the store's
// error kind: every caller branches on "already exists" or "not found" before it reports.
#pragma once

#include <optional>
#include <string>

#include "korvel/base/bytes.h"
#include "korvel/core/manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// One create-only put; the reply holds the new object's entity tag and version.
store::Result<store::PutResult> put_manifest_object(const NamespaceContext& ns, const store::ObjectPath& path,
                                                    base::Bytes bytes);

// Overwrites manifest/current.json with `pointer_bytes`.
core::StorageResult<void> write_current_hint(const NamespaceContext& ns, base::Bytes pointer_bytes);

// After a create-only pointer put found its name taken: the stored pointer's entity tag and
// version when it is exactly `pointer`, that is when the put was ours and only its reply was lost;
// none when the pointer is another writer's, unreadable or gone.
store::Result<std::optional<store::PutResult>> read_back_own_pointer(const NamespaceContext& ns,
                                                                     const store::ObjectPath& path,
                                                                     const core::ManifestPointer& pointer);

// The stored documents; a body fails (Json) only when it holds a value the reader could not read back.
base::Bytes pointer_json(const core::ManifestPointer& pointer);
core::StorageResult<base::Bytes> manifest_json(const core::Manifest& manifest);
core::JsonResult<core::ManifestPointer> parse_pointer(const base::Bytes& bytes);
core::JsonResult<core::Manifest> parse_manifest(const base::Bytes& bytes);

}  // namespace korvel::storage
