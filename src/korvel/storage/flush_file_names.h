// Names of the objects a flush writes under sst/level0. Edge type and property names go into
// them byte for byte; the one key encoder escapes them when the object path is formed. A name that
// would split a file name into several key parts, or make one longer than a file system allows,
// is refused before any write carrying it is staged or any schema declaring it is accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/base/uuid.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/mem_key.h"
#include "korvel/store/namespace_paths.h"

namespace korvel::storage {

// Flushes write level 0 only.
inline constexpr std::uint32_t kFlushLevel = 0;
// The longest file name (one key part, after escaping) that common file systems accept.
inline constexpr std::size_t kMaxTableFileNameBytes = 255;

// The 32 lower-case hex digits of a table id, no hyphens: the stem every object of a table shares.
std::string table_id_text(const base::Uuid& id);

std::string node_table_file_name(std::string_view id_text);                               // <id>-nodes.parquet
std::string unique_sidecar_file_name(std::string_view id_text, std::string_view property);  // <id>-nodes-.idx_<p>.bin
std::string equality_sidecar_file_name(std::string_view id_text, std::string_view property);  // <id>-nodes-.eqidx_<p>.bin
std::string label_sidecar_file_name(std::string_view id_text);                               // <id>-nodes.labelidx.bin
// <id>-<kind>-<edge type>.csr, kind "edges-fwd" or "edges-inv".
std::string edge_table_file_name(std::string_view id_text, std::string_view kind, std::string_view edge_type);

// sst/level0/<file name>: the path a descriptor records, relative to the namespace.
std::string relative_table_path(std::string_view file_name);
// The store path of a level-0 file of the namespace.
store::ObjectPath table_object_path(const store::NamespacePaths& paths, std::string_view file_name);

// Refuses (StorageError Path) an edge type that cannot name the edge tables and bloom side-cars
// made for it.
core::StorageResult<void> check_edge_type_file_name(std::string_view edge_type);
// Refuses (StorageError Path) a property name that cannot name an index side-car.
core::StorageResult<void> check_index_property_file_name(std::string_view property);
// The check a staged write's key must pass: its edge type, when it is an edge.
core::StorageResult<void> check_staged_key(const MemKey& key);

}  // namespace korvel::storage
