// The bloom side-car test that lets a point read skip a table without reading it.
#include "korvel/read/snapshot.h"
#include "korvel/table/bloom.h"

namespace korvel::read {

core::StorageResult<bool> Snapshot::probe_bloom_sidecar(const core::SstDescriptor& table,
                                                        const core::SstKey& key) const {
  if (!table.bloom_) return true;
  // The checked filter is kept beside the table: checking the side-car on every probe would cost
  // more than the probe saves.
  std::optional<ObjectKey> table_key;
  if (caches_) {
    table_key = object_key(table.path_);
    if (auto parsed = caches_->bloom_get(*table_key)) return parsed->contains(key);
  }
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, fetch_object_bytes(object_path_text(table.bloom_->path_)));
  // A damaged side-car fails the read rather than counting as "maybe present": it stays damaged,
  // and silently reading around it would hide the damage.
  KORVEL_ASSIGN_OR_RETURN(table::BloomSidecarFilter filter,
                          table::BloomSidecarFilter::open(table.bloom_->path_, std::move(bytes)));
  const bool maybe = filter.contains(key);
  if (table_key)
    caches_->bloom_insert(std::move(*table_key), std::make_shared<const table::BloomSidecarFilter>(std::move(filter)));
  return maybe;
}

core::StorageResult<bool> Snapshot::probe_bloom_block(const core::SstDescriptor& table,
                                                      const core::SstKey& key) const {
  if (!table.bloom_) return true;
  if (caches_) {
    if (auto parsed = caches_->bloom_get(object_key(table.path_))) return parsed->contains(key);
  }
  const core::BloomDescriptor& bloom = *table.bloom_;
  if (bloom.block_count_ > 0 && bloom.size_bytes_ == table::bloom_sidecar_size(bloom.block_count_)) {
    const std::uint64_t at = table::bloom_block_offset(key, bloom.block_count_);
    auto block = store_.store->get_range(store::ObjectPath::from_text(object_path_text(bloom.path_)),
                                         store::ByteRange{at, at + table::kBloomBlockBytes});
    if (block && block->size() == table::kBloomBlockBytes && table::bloom_block_contains(block->span(), key))
      return true;
  }
  return probe_bloom_sidecar(table, key);
}

}  // namespace korvel::read
