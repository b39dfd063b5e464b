// Installing a manifest version: its body is created, then its pointer, then manifest/current.json
// is overwritten with a copy of the pointer. Both creations are create-only, so of two writers
// racing for one version exactly one wins and the other never overwrites anything. Every version
// carries its writer's epoch; a writer below the epoch it meets is refused as fenced.
#pragma once

#include "korvel/core/manifest.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// The pointer that names the body of `next`.
core::ManifestPointer pointer_for(const NamespaceContext& ns, const core::Manifest& next);

// Checks `next` against `base` and the writer's epoch and creates its body. A body already there
// that is this writer's own earlier attempt (same bytes, or the same manifest apart from
// created_at) counts as created. Returns the pointer that names the body.
core::StorageResult<core::ManifestPointer> cas_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                        const CurrentManifest& base, const core::Manifest& next);
// The same with the body already encoded: `body` must be the body document of `next`.
core::StorageResult<core::ManifestPointer> cas_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                        const CurrentManifest& base, const core::Manifest& next,
                                                        base::Bytes body);

// Creates the pointer returned by cas_manifest and refreshes manifest/current.json. Once the
// pointer exists the version is installed: a failing current.json write is not reported, since
// resolution lists the pointers first. A pointer found already in place that is exactly this one
// (a put whose reply was lost) counts as created.
core::StorageResult<CurrentManifest> commit_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                     const CurrentManifest& base, core::Manifest next,
                                                     core::ManifestPointer pointer);
// The same with the two puts staged ahead by stage_install for this pointer.
core::StorageResult<CurrentManifest> commit_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                     const CurrentManifest& base, core::Manifest next,
                                                     core::ManifestPointer pointer, StagedInstall staged);

// cas_manifest then commit_manifest, once: a manifest change without a WAL segment.
core::StorageResult<CurrentManifest> commit_manifest_update(const NamespaceContext& ns, const WriterIdentity& writer,
                                                            const CurrentManifest& base, core::Manifest next);

}  // namespace korvel::storage
