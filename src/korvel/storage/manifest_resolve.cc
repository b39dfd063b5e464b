#include "korvel/storage/manifest_resolve.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/number_text.h"

namespace korvel::storage {
namespace {

using Failure = std::unexpected<ResolveFailure>;

Failure fail(core::StorageError e) { return Failure(ResolveFailure{std::move(e), false}); }
Failure fail_store(const store::StoreError& e) {
  return Failure(ResolveFailure{object_store_error(e), e.is_not_found()});
}

// "p<hex>.json" with an optional "+" before the digits; any other name is not a pointer.
std::optional<std::uint64_t> pointer_version_of(std::string_view name) {
  constexpr std::string_view kPrefix = "p";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() < kPrefix.size() + kSuffix.size() + 1) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_hex_u64(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// The highest version among the listed pointer objects, if any.
std::expected<std::optional<std::uint64_t>, ResolveFailure> listed_version(const NamespaceContext& ns) {
  auto listed = store::list_all(*ns.store, store::manifest_pointer_prefix(ns.paths));
  if (!listed) return fail_store(listed.error());
  std::optional<std::uint64_t> best;
  for (const auto& meta : *listed) {
    auto v = pointer_version_of(meta.location.file_name());
    if (v && (!best || *v > *best)) best = v;
  }
  return best;
}

bool pointer_exists(const NamespaceContext& ns, std::uint64_t version) {
  return ns.store->head(store::manifest_pointer_path(ns.paths, version)).has_value();
}

// A pointer document as read from `path`, with the entity tag and version of the object.
struct ReadPointer {
  core::ManifestPointer pointer;
  std::optional<std::string> e_tag;
  std::optional<std::string> object_version;
  std::string path;  // the object it was read from
};

std::expected<ReadPointer, ResolveFailure> read_pointer(const NamespaceContext& ns, const store::ObjectPath& path) {
  auto got = ns.store->get(path);
  if (!got) return fail_store(got.error());
  auto pointer = parse_pointer(got->bytes);
  if (!pointer)
    return fail(core::StorageError::corrupted(path.text(), fmt::format("manifest pointer: {}", pointer.error().display())));
  return ReadPointer{std::move(*pointer), got->meta.e_tag, got->meta.version, path.text()};
}

// Where the forward probe starts, or the current.json document itself when no pointer confirms it.
struct StartingPoint {
  std::optional<std::uint64_t> version;
  std::optional<ReadPointer> trusted_hint;
};

std::expected<StartingPoint, ResolveFailure> starting_point(const NamespaceContext& ns) {
  auto listed = listed_version(ns);
  if (!listed) return std::unexpected(listed.error());
  if (*listed) return StartingPoint{*listed, std::nullopt};
  if (pointer_exists(ns, 0)) return StartingPoint{0, std::nullopt};
  // The hint is only a starting point when the pointer it names exists; its failures are dropped.
  const store::ObjectPath current = store::manifest_current_path(ns.paths);
  if (auto hint = read_pointer(ns, current); hint && pointer_exists(ns, hint->pointer.version_))
    return StartingPoint{hint->pointer.version_, std::nullopt};
  auto hint = read_pointer(ns, current);
  if (!hint) return std::unexpected(hint.error());
  return StartingPoint{std::nullopt, std::move(*hint)};
}

// The newest version at or after `v` whose pointer exists.
std::expected<std::uint64_t, ResolveFailure> probe_forward(const NamespaceContext& ns, std::uint64_t v) {
  for (std::uint64_t i = 0; i < kMaxPointerProbes; ++i) {
    const std::uint64_t next = saturating_add(v, 1);
    auto head = ns.store->head(store::manifest_pointer_path(ns.paths, next));
    if (!head) {
      if (head.error().is_not_found()) return v;
      return fail_store(head.error());
    }
    v = next;
  }
  return fail(core::StorageError::pointer_resolve_stale());
}

// The pointer document of the newest installed version.
std::expected<ReadPointer, ResolveFailure> resolve_pointer(const NamespaceContext& ns) {
  auto start = starting_point(ns);
  if (!start) return std::unexpected(start.error());
  if (!start->version) return std::move(*start->trusted_hint);
  auto newest = probe_forward(ns, *start->version);
  if (!newest) return std::unexpected(newest.error());
  return read_pointer(ns, store::manifest_pointer_path(ns.paths, *newest));
}

}  // namespace

std::expected<CurrentManifest, ResolveFailure> resolve_current_manifest(const NamespaceContext& ns) {
  auto resolved = resolve_pointer(ns);
  if (!resolved) return std::unexpected(resolved.error());
  ReadPointer chosen = std::move(*resolved);

  // The body key comes from a stored document: it must name an object of this namespace. What is
  // wrong with the body may be the pointer's doing, so both are named.
  auto body_key = ns.paths.stored_key(chosen.pointer.manifest_path_);
  if (!body_key) {
    const auto* refused = body_key.error().get_if<core::StorageError::Corrupted>();
    return fail(core::StorageError::corrupted(
        chosen.path, refused ? fmt::format("manifest pointer names body {}: {}", refused->path_, refused->detail_)
                             : body_key.error().display()));
  }
  auto body = ns.store->get(*body_key);
  if (!body) {
    // A pointer is created only after its body: a missing body is not an empty namespace.
    if (body.error().is_not_found())
      return fail(core::StorageError::corrupted(body_key->text(),
                                                fmt::format("manifest body named by pointer {} is missing", chosen.path)));
    return fail_store(body.error());
  }
  auto manifest = parse_manifest(body->bytes);
  if (!manifest)
    return fail(core::StorageError::corrupted(body_key->text(), fmt::format("manifest body: {}", manifest.error().display())));
  if (manifest->version_ != chosen.pointer.version_)
    return fail(core::StorageError::corrupted(
        body_key->text(), fmt::format("manifest version {} does not match pointer version {} (pointer {})",
                                      manifest->version_, chosen.pointer.version_, chosen.path)));
  return CurrentManifest{std::move(chosen.pointer), std::move(*manifest), std::move(chosen.e_tag),
                         std::move(chosen.object_version)};
}

core::StorageResult<core::ManifestPointer> load_newest_pointer(const NamespaceContext& ns) {
  auto resolved = resolve_pointer(ns);
  if (!resolved) return std::unexpected(std::move(resolved.error().error));
  return std::move(resolved->pointer);
}

core::StorageResult<CurrentManifest> load_current_manifest(const NamespaceContext& ns) {
  auto resolved = resolve_current_manifest(ns);
  if (!resolved) return std::unexpected(std::move(resolved.error().error));
  return std::move(*resolved);
}

}  // namespace korvel::storage
