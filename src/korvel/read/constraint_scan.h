// The label scan the uniqueness checks of the write path fall back on, supplied from the read
// layer: each scan reads a fresh snapshot of the session that includes its staged writes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/constraint_check.h"
#include "korvel/storage/writer_session.h"

namespace korvel::read {

class StagedLabelScanner final : public storage::LabelScanner {
 public:
  // `store` is the handle the session's reads go through (its identity keys the table caches).
  // Both must outlive the scanner; the caller holds the session lock while using it.
  StagedLabelScanner(const storage::WriterSession& session, const StoreHandle& store)
      : session_(session), store_(store) {}

  core::StorageResult<void> scan(std::string_view label, const Visit& visit) const override;

 private:
  const storage::WriterSession& session_;
  const StoreHandle& store_;
};

// The same scan over the committed state only: what a schema statement checks beside the staged view.
class CommittedLabelScanner final : public storage::LabelScanner {
 public:
  CommittedLabelScanner(const storage::WriterSession& session, const StoreHandle& store)
      : session_(session), store_(store) {}

  core::StorageResult<void> scan(std::string_view label, const Visit& visit) const override;

 private:
  const storage::WriterSession& session_;
  const StoreHandle& store_;
};

// check_upsert_constraints of the write path with this scanner: what the Python node upserts run
// before staging. The error is the message to raise.
std::expected<void, std::string> check_upsert_constraints(storage::WriterSession& session, const StoreHandle& store,
                                                          const core::NodeId& id, std::span<const std::string> labels,
                                                          const core::PropertyMap& properties);

}  // namespace korvel::read
