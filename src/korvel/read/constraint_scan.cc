/*
 * Runs the label scans behind the uniqueness checks against a snapshot built afresh for each call.
 * The two scanners differ only in the session state they hand to the shared scan, with staged
 * writes or without them, and the upsert check builds the staged one for the length of a single
 * call.
 */
#include "korvel/read/constraint_scan.h"

#include "korvel/read/snapshot.h"

namespace korvel::read {

namespace {

core::StorageResult<void> scan_state(const storage::WriterSession& session, const StoreHandle& store,
                                     storage::SnapshotState state, std::string_view label,
                                     const storage::LabelScanner::Visit& visit) {
  const Snapshot snapshot(store, session.context().paths.object_path().text(), std::move(state));
  KORVEL_ASSIGN_OR_RETURN(const auto nodes, snapshot.scan_label(label));
  // A visitor that answers false ends the scan early, which still counts as success: the only
  // error is a failed label scan.
  for (const auto& node : nodes)
    if (!visit(node.id, node.properties)) break;
  return {};
}

}  // namespace

core::StorageResult<void> StagedLabelScanner::scan(std::string_view label, const Visit& visit) const {
  return scan_state(session_, store_, session_.snapshot_with_staged(), label, visit);
}

core::StorageResult<void> CommittedLabelScanner::scan(std::string_view label, const Visit& visit) const {
  return scan_state(session_, store_, session_.snapshot(), label, visit);
}

std::expected<void, std::string> check_upsert_constraints(storage::WriterSession& session, const StoreHandle& store,
                                                          const core::NodeId& id, std::span<const std::string> labels,
                                                          const core::PropertyMap& properties) {
  const StagedLabelScanner scanner(session, store);
  return storage::check_upsert_constraints(storage::constraint_scope(session, scanner), id, labels, properties);
}

}  // namespace korvel::read
