// Flushing a writer session's memtable into level-0 table files: commit what is staged, hand the
// memtable over, build every table and side-car in memory, upload them, and commit the manifest
// version that lists them. A failure at any step puts the memtable back and commits nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/writer_session.h"
#include "korvel/table/flush_table.h"

namespace korvel::table {

// What a successful flush asks of the read side, whose caches this layer cannot see. Either may
// be empty.
struct FlushReadHooks {
  // Drop every path-keyed cache entry below `namespace_root` (the namespace's root path text, no
  // trailing "/") whose key is not in `live` ("<root>/<descriptor path>" of every listed table).
  std::function<void(std::string_view namespace_root, const std::unordered_set<std::string>& live)> prune_path_caches;
  // Empty the session's memo of lookups by property.
  std::function<void()> clear_table_memo;
};

// `schema` is the schema of the session's current manifest, copied by the caller, which holds the
// session lock for the whole call.
core::StorageResult<FlushOutcome> flush_memtable(storage::WriterSession& session, const core::Schema& schema,
                                                 const FlushReadHooks& hooks = {});

// The level-0 file set of `frozen` and the manifest version listing it, committed. Nothing is
// committed (and `installed` stays empty) when `frozen` holds no entry.
struct Level0Write {
  FlushOutcome outcome;
  std::optional<storage::CurrentManifest> installed;
};
core::StorageResult<Level0Write> write_level0_files(const storage::WriterSession& session, const core::Schema& schema,
                                                    const storage::Memtable& frozen);

namespace detail {
// For tests: every flush of a bulk load's memtable sets its last edge type's entry list aside while
// that type's streams are encoded, as a large one does while its node table is being built.
void set_entry_list_aside_for_test(bool always);
}  // namespace detail

}  // namespace korvel::table
