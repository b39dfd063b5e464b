#include "korvel/storage/manifest_bootstrap.h"

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/base/time.h"
#include "korvel/storage/manifest_objects.h"

namespace korvel::storage {

core::StorageResult<CurrentManifest> bootstrap_namespace(const NamespaceContext& ns, const base::Uuid& writer_id) {
  core::Manifest manifest = core::Manifest::bootstrap(writer_id, base::Timestamp::now());
  KORVEL_ASSIGN_OR_RETURN(base::Bytes body, manifest_json(manifest));
  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, 0);
  // A body left by an earlier bootstrap that stopped before its pointer is used as it is.
  auto body_put = put_manifest_object(ns, body_path, std::move(body));
  if (!body_put && !body_put.error().is_already_exists()) return std::unexpected(object_store_error(body_put.error()));
  const bool body_is_ours = body_put.has_value();

  core::ManifestPointer pointer{0, 0, body_path.text()};
  base::Bytes pointer_bytes = pointer_json(pointer);
  const store::ObjectPath pointer_path = store::manifest_pointer_path(ns.paths, 0);
  auto pointer_put = put_manifest_object(ns, pointer_path, pointer_bytes);
  if (!pointer_put) {
    if (!pointer_put.error().is_already_exists()) return std::unexpected(object_store_error(pointer_put.error()));
    // Every pointer 0 reads alike, so it proves nothing unless the body under it is the one we
    // just created.
    std::optional<store::PutResult> own;
    if (body_is_ours) {
      auto read = read_back_own_pointer(ns, pointer_path, pointer);
      if (!read) return std::unexpected(object_store_error(read.error()));
      own = std::move(*read);
    }
    if (!own)
      return std::unexpected(core::StorageError::precondition(fmt::format(
          "namespace '{}' already bootstrapped: pointer {} exists", ns.paths.namespace_name(), pointer_path.text())));
    return CurrentManifest{std::move(pointer), std::move(manifest), std::move(own->e_tag), std::move(own->version)};
  }
  // Version 0 is installed once its pointer exists; the hint is refreshed by the next version.
  (void)write_current_hint(ns, std::move(pointer_bytes));
  return CurrentManifest{std::move(pointer), std::move(manifest), std::move(pointer_put->e_tag),
                         std::move(pointer_put->version)};
}

}  // namespace korvel::storage
