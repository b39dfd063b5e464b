// Where one namespace lives inside its store, and the keys of every object it holds. Every key is
// built here, through the one part encoder, and stays below the namespace root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/store/object_path.h"

namespace korvel::store {

class NamespacePaths {
 public:
  // `root_prefix` may be empty and may hold inner "/"; `namespace_name` is already validated.
  NamespacePaths(std::string root_prefix, std::string namespace_name)
      : root_prefix_(std::move(root_prefix)), namespace_(std::move(namespace_name)) {}

  const std::string& root_prefix() const { return root_prefix_; }
  const std::string& namespace_name() const { return namespace_; }

  // The root prefix, the namespace and `segments` joined with "/", split again at every "/" and
  // encoded part by part; no segments gives the namespace root.
  ObjectPath object_path(const std::vector<std::string_view>& segments = {}) const;

  // A full key kept in a stored document (a pointer's manifest_path, a WAL segment's path), read
  // back without escaping it a second time. A key that is not below the namespace root is refused
  // as corrupted.
  core::StorageResult<ObjectPath> stored_key(std::string_view key) const;
  // A path relative to the namespace kept in a stored document (a table descriptor's path), encoded
  // once. Empty or absolute paths and "." or ".." parts are refused as corrupted.
  core::StorageResult<ObjectPath> stored_relative_path(std::string_view relative) const;

  friend bool operator==(const NamespacePaths&, const NamespacePaths&) = default;

 private:
  std::string root_prefix_;
  std::string namespace_;
};

// 16 lower-case hex digits, zero-padded: the form of sequence and version numbers in key names.
std::string key_number(std::uint64_t n);

ObjectPath wal_segment_path(const NamespacePaths& paths, std::uint64_t sequence);        // wal/<seq>.wal
ObjectPath manifest_pointer_path(const NamespacePaths& paths, std::uint64_t version);    // manifest/pointer/p<v>.json
ObjectPath manifest_body_path(const NamespacePaths& paths, std::uint64_t version);       // manifest/v<v>.json
ObjectPath manifest_current_path(const NamespacePaths& paths);                           // manifest/current.json
ObjectPath memtable_snapshot_path(const NamespacePaths& paths);                          // memtable_snapshot.bin
ObjectPath wal_prefix(const NamespacePaths& paths);                                      // wal
ObjectPath manifest_pointer_prefix(const NamespacePaths& paths);                         // manifest/pointer
ObjectPath sst_path(const NamespacePaths& paths, std::uint32_t level, std::string_view file_name);  // sst/level<n>/<file>

}  // namespace korvel::store
