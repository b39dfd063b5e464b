/*
 * Builds object keys from the root prefix, the namespace and fixed directory names, and checks
 * keys read back from stored documents. The builders go through object_path, which encodes raw
 * text. A full stored key is already encoded, so stored_key parses it instead; a relative one is
 * screened first and then encoded.
 */
#include "korvel/store/namespace_paths.h"

#include <fmt/format.h>

namespace korvel::store {

ObjectPath NamespacePaths::object_path(const std::vector<std::string_view>& segments) const {
  std::vector<std::string_view> all;
  all.reserve(segments.size() + 2);
  if (!root_prefix_.empty()) all.push_back(root_prefix_);
  all.push_back(namespace_);
  all.insert(all.end(), segments.begin(), segments.end());
  return ObjectPath::from_segments(all);
}

// The root itself is refused too, since is_below is strict. With root "a/ns", the key "a/ns/wal"
// passes and "a/ns2/wal" does not.
core::StorageResult<ObjectPath> NamespacePaths::stored_key(std::string_view key) const {
  const ObjectPath root = object_path();
  auto parsed = ObjectPath::parse(key);
  if (!parsed) return std::unexpected(core::StorageError::corrupted(std::string(key), "not a valid object key"));
  if (!parsed->is_below(root)) {
    return std::unexpected(
        core::StorageError::corrupted(std::string(key), fmt::format("key is outside the namespace {}", root.text())));
  }
  return std::move(*parsed);
}

core::StorageResult<ObjectPath> NamespacePaths::stored_relative_path(std::string_view relative) const {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(core::StorageError::corrupted(std::string(relative), std::string(why)));
  };
  if (relative.empty()) return refuse("empty path");
  if (relative.front() == '/') return refuse("absolute path");
  std::size_t start = 0;
  // Dot parts must be caught before encoding, which would turn ".." into the ordinary name
  // "%2E%2E" instead of failing. The bound includes size() so that the piece after a last slash is
  // seen; empty pieces pass here and are dropped by object_path.
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view piece = relative.substr(start, slash - start);
    if (piece == "." || piece == "..") return refuse("path leaves its directory");
    start = slash + 1;
  }
  return object_path({relative});
}

// The fixed width makes text order match numeric order: 10 gives "000000000000000a" and 16 gives
// "0000000000000010", whereas unpadded "a" would sort after "10". Any 64-bit value fits.
std::string key_number(std::uint64_t n) { return fmt::format("{:016x}", n); }

ObjectPath wal_segment_path(const NamespacePaths& paths, std::uint64_t sequence) {
  const std::string name = key_number(sequence) + ".wal";
  return paths.object_path({"wal", name});
}

ObjectPath manifest_pointer_path(const NamespacePaths& paths, std::uint64_t version) {
  const std::string name = "p" + key_number(version) + ".json";
  return paths.object_path({"manifest", "pointer", name});
}

ObjectPath manifest_body_path(const NamespacePaths& paths, std::uint64_t version) {
  const std::string name = "v" + key_number(version) + ".json";
  // Bodies sit directly under "manifest", so a listing of that prefix also yields the pointers and
  // current.json.
  return paths.object_path({"manifest", name});
}

ObjectPath manifest_current_path(const NamespacePaths& paths) { return paths.object_path({"manifest", "current.json"}); }
ObjectPath memtable_snapshot_path(const NamespacePaths& paths) { return paths.object_path({"memtable_snapshot.bin"}); }
ObjectPath wal_prefix(const NamespacePaths& paths) { return paths.object_path({"wal"}); }
ObjectPath manifest_pointer_prefix(const NamespacePaths& paths) { return paths.object_path({"manifest", "pointer"}); }

// The level is not padded, so "level10" sorts before "level2"; key order is not level order here.
ObjectPath sst_path(const NamespacePaths& paths, std::uint32_t level, std::string_view file_name) {
  const std::string level_segment = fmt::format("level{}", level);
  return paths.object_path({"sst", level_segment, file_name});
}

}  // namespace korvel::store
