// Committing the manifest version of a flush, and telling a lost reply from a real failure.
#pragma once

#include "korvel/core/manifest.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::table {

// One attempt at installing `next` on `base`. When it fails, the store is checked: a pointer
// that names this very body means the version is installed after all (a lost reply), and is
// returned as success; otherwise the failure is returned. Once the pointer put has been tried
// the body is never deleted: a put that failed with an uncertain error (a timeout, a dropped
// connection) may still land and name it. A body that no pointer ever names is an orphan: the
// session, settling before its next write, installs it when complete or deletes it (as the
// maintenance pass of the next open would). A body stored by a put whose reply was lost, with no
// pointer put made, is deleted. `pointer_tried` tells which of the two a failure was.
core::StorageResult<storage::CurrentManifest> commit_flush_manifest(const storage::NamespaceContext& ns,
                                                                    const storage::WriterIdentity& writer,
                                                                    const storage::CurrentManifest& base,
                                                                    const core::Manifest& next, bool* pointer_tried);

}  // namespace korvel::table
