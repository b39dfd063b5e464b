// The three kinds of manifest object and the plain store calls on them. Results keep the store's
// error kind: every caller branches on "already exists" or "not found" before it reports.
#pragma once

#include <memory>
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

// The pointer object of a version and its copy in manifest/current.json, each put prepared ahead
// (store::ObjectStore::prepare_put) so that installing the version costs only publishing them.
// A failed preparation stands for a failed put.
struct StagedInstall {
  store::Result<std::unique_ptr<store::PreparedPut>> pointer;
  store::Result<std::unique_ptr<store::PreparedPut>> hint;
};
StagedInstall stage_install(const NamespaceContext& ns, const core::ManifestPointer& pointer);
// The two halves, for callers that prepare them side by side.
store::Result<std::unique_ptr<store::PreparedPut>> stage_pointer(const NamespaceContext& ns,
                                                                 const core::ManifestPointer& pointer);
store::Result<std::unique_ptr<store::PreparedPut>> stage_current_hint(const NamespaceContext& ns,
                                                                      const core::ManifestPointer& pointer);
// Publishes a prepared put, or returns the error that prevented it.
store::Result<store::PutResult> publish_staged(store::Result<std::unique_ptr<store::PreparedPut>> staged);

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
