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
  auto current = load_current_manifest(ns);
  if (!current) return std::move(current.error());
  if (current->manifest.epoch_ > writer.epoch)
    return core::StorageError::fenced(writer.epoch, current->manifest.epoch_);
  return core::StorageError::manifest_commit_cas(base.pointer.version_, found.value_or(current->pointer.version_));
}

}  // namespace

core::StorageResult<core::ManifestPointer> cas_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                        const CurrentManifest& base, const core::Manifest& next) {
  const core::Manifest& b = base.manifest;
  if (b.epoch_ > writer.epoch) return std::unexpected(core::StorageError::fenced(writer.epoch, b.epoch_));
  if (next.version_ != b.version_ + 1)
    return std::unexpected(core::StorageError::invariant(
        fmt::format("new manifest version {} must be {} (base + 1)", next.version_, b.version_ + 1)));
  if (next.epoch_ < b.epoch_)
    return std::unexpected(core::StorageError::invariant(
        fmt::format("new epoch {} cannot regress below base epoch {}", next.epoch_, b.epoch_)));
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, manifest_json(next));

  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, next.version_);
  auto put = put_manifest_object(ns, body_path, bytes);
  if (!put) {
    if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
    auto stored = ns.store->get(body_path);
    if (!stored && !stored.error().is_not_found()) return std::unexpected(object_store_error(stored.error()));
    if (!stored || !core::is_own_manifest_body(stored->bytes.view(), bytes.view(), next))
      return std::unexpected(lost_race(ns, writer, base, next.version_));
  }
  return core::ManifestPointer{next.version_, next.epoch_, body_path.text()};
}

core::StorageResult<CurrentManifest> commit_manifest(const NamespaceContext& ns, const WriterIdentity& writer,
                                                     const CurrentManifest& base, core::Manifest next,
                                                     core::ManifestPointer pointer) {
  const store::ObjectPath path = store::manifest_pointer_path(ns.paths, pointer.version_);
  base::Bytes bytes = pointer_json(pointer);
  auto put = put_manifest_object(ns, path, bytes);
  if (!put) {
    if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
    auto own = read_back_own_pointer(ns, path, pointer);
    if (!own) return std::unexpected(object_store_error(own.error()));
    if (!*own) return std::unexpected(lost_race(ns, writer, base, std::nullopt));
    return CurrentManifest{std::move(pointer), std::move(next), std::move((*own)->e_tag), std::move((*own)->version)};
  }
  // The pointer is the truth from here on; the hint is refreshed again by the next version.
  (void)write_current_hint(ns, std::move(bytes));
  return CurrentManifest{std::move(pointer), std::move(next), std::move(put->e_tag), std::move(put->version)};
}

core::StorageResult<CurrentManifest> commit_manifest_update(const NamespaceContext& ns, const WriterIdentity& writer,
                                                            const CurrentManifest& base, core::Manifest next) {
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer pointer, cas_manifest(ns, writer, base, next));
  return commit_manifest(ns, writer, base, std::move(next), std::move(pointer));
}

}  // namespace korvel::storage
