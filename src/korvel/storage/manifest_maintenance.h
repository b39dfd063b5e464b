// The takeover pass that every open of an existing namespace runs: it installs the next version
// with the epoch raised by one, fencing every writer that opened earlier, and clears an orphan
// body (a body whose pointer was never written) that keeps blocking that version.
#pragma once

#include <cstdint>
#include <utility>

#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// Lost races in a row on one base, after the first, before the body blocking it is examined.
inline constexpr int kConflictsBeforeOrphanCheck = 8;
// Orphan examinations allowed in one pass; reaching the limit once more fails the pass.
inline constexpr int kMaxOrphanChecks = 4;

struct Takeover {
  CurrentManifest installed;
  WriterIdentity writer;  // the identity the new session writes under
};

core::StorageResult<Takeover> manifest_maintenance(const NamespaceContext& ns);

// Examines the body at version `n` against `current`: adopts it (writes its pointer) when it is
// complete and intact, deletes it when it is not, and leaves it alone when its pointer exists or
// the body is gone. Fails only on store errors.
core::StorageResult<void> check_orphan_body(const NamespaceContext& ns, const CurrentManifest& current,
                                            std::uint64_t n);

// The same check of the body right after `current`, made by the writer that wrote it after one of
// its own writes failed without telling whether it took effect: a body `writer` wrote and no
// pointer names is adopted when complete and deleted otherwise (a segment it names that is missing
// is not claimed: the writer that would write it is the caller). Any other body is left alone.
// Returns whether a body was adopted, which installs the version after `current`.
core::StorageResult<bool> settle_own_orphan_body(const NamespaceContext& ns, const CurrentManifest& current,
                                                 const WriterIdentity& writer);

}  // namespace korvel::storage
