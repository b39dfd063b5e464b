// Committing the manifest version of a flush. The flush's body is unlike any other version's (its
// tables have fresh ids), so a failed attempt must not leave it in the way of the next commit.
#pragma once

#include "korvel/core/manifest.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::table {

// One attempt at installing `next` on `base`. When it fails, the store is checked: a pointer
// that names this very body means the version is installed after all (a lost reply), and is
// returned as success; otherwise a body of ours without a pointer is deleted, so that the next
// flush or commit can take the version, and the failure is returned.
core::StorageResult<storage::CurrentManifest> commit_flush_manifest(const storage::NamespaceContext& ns,
                                                                    const storage::WriterIdentity& writer,
                                                                    const storage::CurrentManifest& base,
                                                                    const core::Manifest& next);

}  // namespace korvel::table
