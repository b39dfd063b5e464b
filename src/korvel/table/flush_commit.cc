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
                                                                    const core::Manifest& next, bool* pointer_tried) {
  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, next.version_);
  auto cas = storage::cas_manifest(ns, writer, base, next);
  if (!cas) {
    // No pointer put was made, so no pointer can ever name this body: one stored before its reply
    // was lost is removed, so that it does not hold the version against the next commit.
    if (body_is_ours(ns, body_path, next) == std::optional(true)) (void)ns.store->delete_object(body_path);
    return std::unexpected(std::move(cas.error()));
  }
  const core::ManifestPointer pointer = *cas;
  *pointer_tried = true;
  auto committed = storage::commit_manifest(ns, writer, base, next, *cas);
  if (committed) return committed;

  // The pointer put may have been stored before its reply was lost, or may still land: the body
  // stays whatever is found.
  const store::ObjectPath pointer_path = store::manifest_pointer_path(ns.paths, next.version_);
  auto own_pointer = storage::read_back_own_pointer(ns, pointer_path, pointer);
  if (own_pointer && *own_pointer)
    return storage::CurrentManifest{pointer, next, std::move((*own_pointer)->e_tag),
                                    std::move((*own_pointer)->version)};
  return committed;
}

}  // namespace korvel::table
