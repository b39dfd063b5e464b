#include "korvel/storage/staged_batch.h"

#include <utility>

#include "korvel/base/result.h"

namespace korvel::storage {

core::StorageResult<void> StagedBatch::stage_entry(WalEntry entry) {
  KORVEL_ASSIGN_OR_RETURN(base::Bytes encoded, encode_wal_entry(entry));
  wal_.push_back(WalRecord{std::move(encoded), entry.lsn});
  mem_.push_back(StagedMemOp{std::move(entry.key), entry.lsn, std::move(entry.op)});
  return {};
}

std::vector<StagedMemOp> StagedBatch::release() {
  wal_.clear();
  return std::exchange(mem_, {});
}

void StagedBatch::discard() {
  wal_.clear();
  mem_.clear();
}

void StagedBatch::truncate(std::size_t size) {
  if (size >= wal_.size()) return;
  wal_.resize(size);
  mem_.resize(size);
}

}  // namespace korvel::storage
