#include "korvel/read/constraint_scan.h"

#include "korvel/read/snapshot.h"

namespace korvel::read {

core::StorageResult<void> StagedLabelScanner::scan(std::string_view label, const Visit& visit) const {
  const Snapshot snapshot(store_, session_.context().paths.object_path().text(), session_.snapshot_with_staged());
  KORVEL_ASSIGN_OR_RETURN(const auto nodes, snapshot.scan_label(label));
  for (const auto& node : nodes)
    if (!visit(node.id, node.properties)) break;
  return {};
}

std::expected<void, std::string> check_upsert_constraints(storage::WriterSession& session, const StoreHandle& store,
                                                          const core::NodeId& id, std::span<const std::string> labels,
                                                          const core::PropertyMap& properties) {
  const StagedLabelScanner scanner(session, store);
  return storage::check_upsert_constraints(storage::constraint_scope(session, scanner), id, labels, properties);
}

}  // namespace korvel::read
