/*
 * Turns manifests and their pointers into JSON for the namespace's object store and parses them
 * back. put_manifest_object and the staged pointer use Create, so a taken name fails the put,
 * while manifest/current.json is overwritten. Installing takes two steps: stage_install prepares
 * both puts, then publish_staged is called on each.
 */
#include "korvel/storage/manifest_objects.h"

#include <utility>

namespace korvel::storage {

store::Result<store::PutResult> put_manifest_object(const NamespaceContext& ns, const store::ObjectPath& path,
                                                    base::Bytes bytes) {
  return ns.store->put(path, std::move(bytes), store::Create{});
}

core::StorageResult<void> write_current_hint(const NamespaceContext& ns, base::Bytes pointer_bytes) {
  auto put = ns.store->put(store::manifest_current_path(ns.paths), std::move(pointer_bytes), store::Overwrite{});
  // Unlike the functions returning store::Result, this one converts the store's error to a
  // StorageError.
  if (!put) return std::unexpected(object_store_error(put.error()));
  return {};
}

store::Result<std::unique_ptr<store::PreparedPut>> stage_pointer(const NamespaceContext& ns,
                                                                 const core::ManifestPointer& pointer) {
  return ns.store->prepare_put(store::manifest_pointer_path(ns.paths, pointer.version_), pointer_json(pointer),
                               store::Create{});
}

store::Result<std::unique_ptr<store::PreparedPut>> stage_current_hint(const NamespaceContext& ns,
                                                                      const core::ManifestPointer& pointer) {
  // Only a hint: resolution trusts the pointer objects, so its name need not be durable before a
  // commit returns. Its bytes must be, so that a crash leaves a whole document under the name.
  return ns.store->prepare_put(store::manifest_current_path(ns.paths), pointer_json(pointer), store::Overwrite{},
                               store::PutDurability::Content);
}

StagedInstall stage_install(const NamespaceContext& ns, const core::ManifestPointer& pointer) {
  // Prepared in order, pointer first; a failure of one does not stop the other, as each result
  // sits in its own field.
  return StagedInstall{stage_pointer(ns, pointer), stage_current_hint(ns, pointer)};
}

// Takes the prepared put by value, so it is used up by the call whether or not publishing
// succeeds.
store::Result<store::PutResult> publish_staged(store::Result<std::unique_ptr<store::PreparedPut>> staged) {
  if (!staged) return std::unexpected(std::move(staged.error()));
  return (*staged)->publish();
}

store::Result<std::optional<store::PutResult>> read_back_own_pointer(const NamespaceContext& ns,
                                                                     const store::ObjectPath& path,
                                                                     const core::ManifestPointer& pointer) {
  auto got = ns.store->get(path);
  if (!got) {
    // Only "not found" answers the question; after any other read error the owner is still
    // unknown, so the error is returned instead of none.
    if (got.error().is_not_found()) return std::nullopt;
    return std::unexpected(got.error());
  }
  auto stored = parse_pointer(got->bytes);
  // The path already fixes the version, so the whole pointers are compared: two writers racing for
  // version 7 put to the same name. An unparsed document must be ruled out before the dereference.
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
