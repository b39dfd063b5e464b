#include "korvel/storage/manifest_objects.h"

#include <utility>

namespace korvel::storage {

store::Result<store::PutResult> put_manifest_object(const NamespaceContext& ns, const store::ObjectPath& path,
                                                    base::Bytes bytes) {
  return ns.store->put(path, std::move(bytes), store::Create{});
}

core::StorageResult<void> write_current_hint(const NamespaceContext& ns, base::Bytes pointer_bytes) {
  auto put = ns.store->put(store::manifest_current_path(ns.paths), std::move(pointer_bytes), store::Overwrite{});
  if (!put) return std::unexpected(object_store_error(put.error()));
  return {};
}

store::Result<std::optional<store::PutResult>> read_back_own_pointer(const NamespaceContext& ns,
                                                                     const store::ObjectPath& path,
                                                                     const core::ManifestPointer& pointer) {
  auto got = ns.store->get(path);
  if (!got) {
    if (got.error().is_not_found()) return std::nullopt;
    return std::unexpected(got.error());
  }
  auto stored = parse_pointer(got->bytes);
  if (!stored || *stored != pointer) return std::nullopt;
  return store::PutResult{got->meta.e_tag, got->meta.version};
}

base::Bytes pointer_json(const core::ManifestPointer& pointer) { return pointer.to_json(); }

core::StorageResult<base::Bytes> manifest_json(const core::Manifest& manifest) { return manifest.to_json(); }

core::JsonResult<core::ManifestPointer> parse_pointer(const base::Bytes& bytes) {
  return core::ManifestPointer::from_json(bytes.view());
}

core::JsonResult<core::Manifest> parse_manifest(const base::Bytes& bytes) {
  return core::Manifest::from_json(bytes.view());
}

}  // namespace korvel::storage
