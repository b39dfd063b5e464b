/*
 * Installs the successor of a base manifest in two steps, cas_manifest for the body and
 * commit_manifest for the pointer that makes it current. The pointer returned by the first step
 * must be handed to the second, together with the same manifest. When a create finds its object
 * already there, the stored object is read back to tell this writer's own earlier put from another
 * writer's. Only the latter goes to lost_race, which reloads the current version to choose between
 * a fenced error and a lost compare-and-swap.
 */
#include "korvel/storage/manifest_cas.h"

#include <fmt/format.h>

#include <utility>

#include "korvel/base/result.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/manifest_resolve.h"

namespace korvel::storage {
namespace {

// After a lost race: fenced when the version now current carries a higher epoch than ours,
// otherwise a plain lost compare-and-swap reporting `found`, or the current version when `found`
// is not given.
core::StorageError lost_race(const NamespaceContext& ns, const WriterIdentity& writer, const CurrentManifest& base,
                             std::optional<std::uint64_t> found) {
  // If the current version cannot be loaded, that error is returned instead, because the kind of
  // loss is then unknown.
  auto current = load_current_manifest(ns);
  if (!current) return std::move(current.error());
  if (current->manifest.epoch_ > writer.epoch)
    return core::StorageError::fenced(writer.epoch, current->manifest.epoch_);
  return core::StorageError::manifest_commit_cas(base.pointer.version_, found.value_or(current->pointer.version_));
}

// The checks that come before anything is written.
core::StorageResult<void> check_successor(const WriterIdentity& writer, const CurrentManifest& base,
                                          const core::Manifest& next) {
  // Fencing is tested first, so a writer with an outdated epoch learns that rather than getting an
  // invariant error.
  const core::Manifest& b = base.manifest;
  if (b.epoch_ > writer.epoch) return std::unexpected(core::StorageError::fenced(writer.epoch, b.epoch_));
  // Versions have no gaps: on a base at version 7 only 8 is accepted.
  if (next.version_ != b.version_ + 1)
    return std::unexpected(core::StorageError::invariant(
        fmt::format("new manifest version {} must be {} (base + 1)", next.version_, b.version_ + 1)));
  // An equal epoch is an ordinary commit. A higher one is allowed because a takeover presents the
  // base's epoch and raises it in `next`.
  if (next.epoch_ < b.epoch_)
    return std::unexpected(core::StorageError::invariant(
        fmt::format("new epoch {} cannot regress below base epoch {}", next.epoch_, b.epoch_)));
  return {};
}

core::StorageResult<core::ManifestPointer> create_body(const NamespaceContext& ns, const WriterIdentity& writer,
                                                       const CurrentManifest& base, const core::Manifest& next,
                                                       base::Bytes bytes) {
  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, next.version_);
  auto put = put_manifest_object(ns, body_path, bytes);
  if (!put) {
    if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
    auto stored = ns.store->get(body_path);
    // The body can vanish between the failed create and this read, since an orphan check may
    // delete it. That is handled as a lost race, not as a store error.
    if (!stored && !stored.error().is_not_found()) return std::unexpected(object_store_error(stored.error()));
    // The version reported as found is the one whose body is taken, even though it may have no
    // pointer yet and so not be current.
    if (!stored || !core::is_own_manifest_body(stored->bytes.view(), bytes.view(), next))
      return std::unexpected(lost_race(ns, writer, base, next.version_));
  }
  return pointer_for(ns, next);
}

}  // namespace

core::ManifestPointer pointer_for(const NamespaceContext& ns, const core::Manifest& next) {
  return core::ManifestPointer{next.version_, next.epoch_, store::manifest_body_path(ns.paths, next.version_).text()};
}

core::StorageResult<core::ManifestPointer> cas_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                        const CurrentManifest& base, const core::Manifest& next) {
  // The checks run before encoding and before any put, so a refused manifest leaves nothing in the
  // store.
  KORVEL_TRY(check_successor(writer, base, next));
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, manifest_json(next));
  return create_body(ns, writer, base, next, std::move(bytes));
}

core::StorageResult<core::ManifestPointer> cas_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                        const CurrentManifest& base, const core::Manifest& next,
                                                        base::Bytes body) {
  KORVEL_TRY(check_successor(writer, base, next));
  return create_body(ns, writer, base, next, std::move(body));
}

core::StorageResult<CurrentManifest> commit_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                     const CurrentManifest& base, core::Manifest next,
                                                     core::ManifestPointer pointer) {
  // Staging reads the pointer, so it has to come before the pointer is moved into the call below.
  StagedInstall staged = stage_install(ns, pointer);
  return commit_manifest(ns, writer, base, std::move(next), std::move(pointer), std::move(staged));
}

core::StorageResult<CurrentManifest> commit_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                     const CurrentManifest& base, core::Manifest next,
                                                     core::ManifestPointer pointer, StagedInstall staged) {
  // The path is taken up front because `pointer` is moved from on the success paths.
  const store::ObjectPath path = store::manifest_pointer_path(ns.paths, pointer.version_);
  // Only the pointer is published here. The hint waits until this put has succeeded, so it does
  // not name a version that lost its race.
  auto put = publish_staged(std::move(staged.pointer));
  if (!put) {
    if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
    // There are three outcomes: a failed read is a store error, an empty result means another
    // writer's pointer holds the version, and a match means our put did land. In the last case the
    // e_tag and version come from the read, as the put returned none.
    auto own = read_back_own_pointer(ns, path, pointer);
    if (!own) return std::unexpected(object_store_error(own.error()));
    if (!*own) return std::unexpected(lost_race(ns, writer, base, std::nullopt));
    return CurrentManifest{std::move(pointer), std::move(next), std::move((*own)->e_tag), std::move((*own)->version)};
  }
  // The version is installed from here on. The hint only spares resolution a listing, so a failed
  // write of it is dropped: reporting it would make the caller redo durable writes and leave it on
  // a base whose next commit is a lost race.
  (void)publish_staged(std::move(staged.hint));
  return CurrentManifest{std::move(pointer), std::move(next), std::move(put->e_tag), std::move(put->version)};
}

core::StorageResult<CurrentManifest> commit_manifest_update(const NamespaceContext& ns, const WriterIdentity& writer,
                                                            const CurrentManifest& base, core::Manifest next) {
  // A stop between these two calls leaves a body without a pointer. It is not installed, yet it
  // occupies the version's name until an orphan check adopts or deletes it.
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer pointer, cas_manifest(ns, writer, base, next));
  return commit_manifest(ns, writer, base, std::move(next), std::move(pointer));
}

}  // namespace korvel::storage
