#include "korvel/table/flush_commit.h"

#include <optional>
#include <utility>

#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_objects.h"

namespace korvel::table {
namespace {

// Whether the body stored for `next.version_` is the one `next` encodes to.
std::optional<bool> body_is_ours(const storage::NamespaceContext& ns, const store::ObjectPath& path,
                                 const core::Manifest& next) {
  auto encoded = storage::manifest_json(next);
  if (!encoded) return std::nullopt;
  auto stored = ns.store->get(path);
  if (!stored) return stored.error().is_not_found() ? std::optional(false) : std::nullopt;
  return core::is_own_manifest_body(stored->bytes.view(), encoded->view(), next);
}

}  // namespace

core::StorageResult<storage::CurrentManifest> commit_flush_manifest(const storage::NamespaceContext& ns,
                                                                    const storage::WriterIdentity& writer,
                                                                    const storage::CurrentManifest& base,
                                                                    const core::Manifest& next) {
  auto committed = storage::commit_manifest_update(ns, writer, base, next);
  if (committed) return committed;

  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, next.version_);
  const store::ObjectPath pointer_path = store::manifest_pointer_path(ns.paths, next.version_);
  const core::ManifestPointer pointer{next.version_, next.epoch_, body_path.text()};
  if (body_is_ours(ns, body_path, next) != std::optional(true)) return committed;

  auto own_pointer = storage::read_back_own_pointer(ns, pointer_path, pointer);
  if (!own_pointer) return committed;  // cannot tell: leave everything as it is
  if (*own_pointer)
    return storage::CurrentManifest{pointer, next, std::move((*own_pointer)->e_tag),
                                    std::move((*own_pointer)->version)};
  // No pointer of ours: if there is none at all the body is an orphan that would block the version.
  auto pointer_meta = ns.store->head(pointer_path);
  if (!pointer_meta && pointer_meta.error().is_not_found()) (void)ns.store->delete_object(body_path);
  return committed;
}

}  // namespace korvel::table
