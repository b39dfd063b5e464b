// Finding the newest installed manifest version: the highest pointer object that exists, found by
// a listing and a forward probe, and the body it names. Resolution writes nothing.
#pragma once

#include <cstdint>
#include <expected>

#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// Heads made by the forward probe before resolution gives up as stale.
inline constexpr std::uint64_t kMaxPointerProbes = 8192;

struct ResolveFailure {
  core::StorageError error;
  // The failure was a store "not found" (an ObjectStore error): what a never-bootstrapped
  // namespace gives, and what the open bootstraps on.
  bool store_not_found = false;
};

std::expected<CurrentManifest, ResolveFailure> resolve_current_manifest(const NamespaceContext& ns);

// The same, for callers that only report the failure.
core::StorageResult<CurrentManifest> load_current_manifest(const NamespaceContext& ns);

// Only the newest version's pointer, its body left unread: which version is newest, and its epoch.
core::StorageResult<core::ManifestPointer> load_newest_pointer(const NamespaceContext& ns);

}  // namespace korvel::storage
