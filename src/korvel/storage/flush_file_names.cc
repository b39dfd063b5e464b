/*
 * Builds the names and paths of the objects a flush writes, and refuses edge types and property
 * names that cannot go into them. The name builders only join text and check nothing, so the
 * checks must have passed before a name reaches them. Each check measures the longest file name
 * its kind of name can produce, using the same builders, so a changed name pattern moves the limit
 * with it.
 */
#include "korvel/storage/flush_file_names.h"

#include <fmt/format.h>

#include <algorithm>

#include "korvel/base/hex.h"
#include "korvel/store/object_path.h"

namespace korvel::storage {
namespace {

// A stand-in id for measuring names: every id renders to 32 digits.
constexpr std::string_view kIdPlaceholder = "00000000000000000000000000000000";

// `overhead` is the length of the longest file name made with `name` empty. Its fixed text needs
// no escaping, so the escaped name adds exactly its own escaped length.
core::StorageResult<void> check_name(std::string_view what, std::string_view name, std::size_t overhead) {
  // The slash is tested on the raw name, since it would split the file name into several parts of
  // the path.
  if (name.find('/') != std::string_view::npos)
    return std::unexpected(core::StorageError::path(
        fmt::format("{} '{}' cannot name a table file: it holds '/'", what, name)));
  // The length counts escaped bytes, so a name with characters that need escaping reaches the
  // limit sooner than its own size suggests. Exactly 255 bytes still passes.
  const std::size_t length = overhead + (name.empty() ? 0 : store::encode_path_part(name).size());
  if (length > kMaxTableFileNameBytes)
    return std::unexpected(core::StorageError::path(
        fmt::format("{} '{}' cannot name a table file: its file name would take {} bytes once escaped, over "
                    "the limit of {}",
                    what, name, length, kMaxTableFileNameBytes)));
  return {};
}

}  // namespace

std::string table_id_text(const base::Uuid& id) {
  std::string out;
  out.reserve(32);
  base::append_hex(out, id.bytes);
  return out;
}

std::string node_table_file_name(std::string_view id_text) { return fmt::format("{}-{}.parquet", id_text, "nodes"); }

std::string unique_sidecar_file_name(std::string_view id_text, std::string_view property) {
  // The empty third argument still leaves its hyphen, so property `email` gives
  // "<id>-nodes-.idx_email.bin".
  return fmt::format("{}-{}-{}.idx_{}.bin", id_text, "nodes", "", property);
}

std::string equality_sidecar_file_name(std::string_view id_text, std::string_view property) {
  return fmt::format("{}-{}-{}.eqidx_{}.bin", id_text, "nodes", "", property);
}

std::string label_sidecar_file_name(std::string_view id_text) {
  return fmt::format("{}-{}.labelidx.bin", id_text, "nodes");
}

std::string edge_table_file_name(std::string_view id_text, std::string_view kind, std::string_view edge_type) {
  return fmt::format("{}-{}-{}.csr", id_text, kind, edge_type);
}

std::string relative_table_path(std::string_view file_name) {
  return fmt::format("sst/level{}/{}", kFlushLevel, file_name);
}

store::ObjectPath table_object_path(const store::NamespacePaths& paths, std::string_view file_name) {
  // The level directory must match the one in relative_table_path, or descriptors would record
  // paths where no object was written.
  const std::string level = fmt::format("level{}", kFlushLevel);
  return paths.object_path({"sst", level, file_name});
}

// The bloom name adds 49 bytes: 32 for the id, 11 for "-edges-fwd-" and 6 for ".bloom". That
// leaves 206 for the escaped edge type.
core::StorageResult<void> check_edge_type_file_name(std::string_view edge_type) {
  // The bloom side-car ("<id>-<kind>-<name>.bloom") has the longest name of an edge table's files.
  static const std::size_t overhead = std::max(edge_table_file_name(kIdPlaceholder, "edges-fwd", "").size(),
                                               fmt::format("{}-{}-{}.bloom", kIdPlaceholder, "edges-fwd", "").size());
  return check_name("edge type", edge_type, overhead);
}

core::StorageResult<void> check_index_property_file_name(std::string_view property) {
  // The fixed part does not depend on the property, so it is computed once. The equality side-car
  // is the longer, with 50 bytes, which leaves 205 for the escaped property.
  static const std::size_t overhead = std::max(unique_sidecar_file_name(kIdPlaceholder, "").size(),
                                               equality_sidecar_file_name(kIdPlaceholder, "").size());
  return check_name("property", property, overhead);
}

core::StorageResult<void> check_staged_key(const MemKey& key) {
  const MemKey::Edge* edge = key.as_edge();
  // A key that is not an edge puts no edge type into a file name and passes unchecked.
  return edge ? check_edge_type_file_name(edge->edge_type) : core::StorageResult<void>{};
}

}  // namespace korvel::storage
