// The bloom side-car test that lets a point read skip a table without reading it.
#include "korvel/read/snapshot.h"
#include "korvel/table/bloom.h"

namespace korvel::read {

core::StorageResult<bool> Snapshot::probe_bloom_sidecar(const core::SstDescriptor& table,
                                                        const core::SstKey& key) const {
  if (!table.bloom_) return true;
  // A parsed filter is kept beside the table: checking and copying the side-car on every probe
  // would cost more than the probe saves.
  std::optional<ObjectKey> table_key;
  if (caches_) {
    table_key = object_key(table.path_);
    if (auto parsed = caches_->bloom_get(*table_key)) return parsed->contains(key);
  }
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, fetch_object_bytes(object_path_text(table.bloom_->path_)));
  // A damaged side-car fails the read rather than counting as "maybe present": it stays damaged,
  // and silently reading around it would hide the damage.
  KORVEL_ASSIGN_OR_RETURN(table::SplitBlockBloom filter, table::parse_bloom_sidecar(table.bloom_->path_, bytes.span()));
  const bool maybe = filter.contains(key);
  if (table_key) caches_->bloom_insert(std::move(*table_key), std::make_shared<const table::SplitBlockBloom>(std::move(filter)));
  return maybe;
}

}  // namespace korvel::read
