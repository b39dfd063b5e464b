// The bloom side-car test that lets a point read skip a table without reading it.
#include "korvel/read/snapshot.h"
#include "korvel/table/bloom.h"

namespace korvel::read {

core::StorageResult<bool> Snapshot::probe_bloom_sidecar(const core::SstDescriptor& table,
                                                        const core::SstKey& key) const {
  if (!table.bloom_) return true;
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, fetch_object_bytes(object_path_text(table.bloom_->path_)));
  // A damaged side-car fails the read rather than counting as "maybe present": it stays damaged,
  // and silently reading around it would hide the damage.
  KORVEL_ASSIGN_OR_RETURN(table::SplitBlockBloom filter, table::parse_bloom_sidecar(table.bloom_->path_, bytes.span()));
  return filter.contains(key);
}

}  // namespace korvel::read
