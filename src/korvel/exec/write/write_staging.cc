// Turning one changed node or relationship into one staged write of the session: a new LSN, the
// whole record encoded, and for nodes the unique index brought up to date at once, so later
// checks of the same query see the change.
#include <algorithm>

#include "korvel/core/write_records.h"
#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {

// Only the LSN is taken before anything can fail, so a record that cannot be encoded or staged has
// still used one. The unique index changes after staging succeeds, so an error return leaves it as
// it was.
ExecResult<void> stage_node_write(storage::WriterSession& session, const std::vector<std::string>& labels,
                                  const core::NodeId& id, const core::PropertyMap& properties) {
  const std::uint64_t lsn = session.take_lsn();
  std::vector<std::uint32_t> ids;
  ids.reserve(labels.size());
  for (const std::string& label : labels) ids.push_back(session.labels().intern(label));
  // std::unique drops only neighbouring duplicates, so the ids must be sorted first: labels
  // interned as 7, 3, 7 become 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const core::NodeWriteRecord record{properties, 1, ids};
  KORVEL_ASSIGN_OR_RETURN(base::Bytes payload, record.to_json());
  KORVEL_TRY(session.stage_entry(storage::WalEntry{storage::MemKey::node(id), storage::WalOp::upsert(std::move(payload)), lsn}));
  std::vector<std::string> names;
  const auto& dict = session.labels().strings();
  // The names are read back from the ids and not taken from `labels`, so the index gets each label
  // once and in id order.
  for (std::uint32_t label_id : ids)
    if (label_id < dict.size()) names.push_back(dict[label_id]);
  session.unique_index().apply_node(id, names, properties);
  return {};
}

// Takes no LSN here, unlike the node path, and leaves the unique index alone; the session receives
// the type, both ends and the record in one call.
ExecResult<void> stage_edge_write(storage::WriterSession& session, const std::string& edge_type, const core::NodeId& src,
                                  const core::NodeId& dst, const core::PropertyMap& properties) {
  const core::EdgeWriteRecord record{properties, 1};
  KORVEL_TRY(session.stage_edge_upsert(edge_type, src, dst, record));
  return {};
}

// A failed staging returns before the index is touched, so the node's unique values stay taken in
// that case.
ExecResult<void> stage_node_tombstone(storage::WriterSession& session, const core::NodeId& id) {
  const std::uint64_t lsn = session.take_lsn();
  KORVEL_TRY(session.stage_entry(storage::WalEntry{storage::MemKey::node(id), storage::WalOp::tombstone(), lsn}));
  // Its unique values are free for the rest of the query.
  session.unique_index().remove_node(id);
  return {};
}

ExecResult<void> stage_edge_tombstone(storage::WriterSession& session, const std::string& edge_type,
                                      const core::NodeId& src, const core::NodeId& dst) {
  KORVEL_TRY(session.stage_edge_tombstone(edge_type, src, dst));
  return {};
}

// A failure without a violation message must hold a StorageError, because std::get throws on any
// other alternative.
ExecError constraint_error(const storage::ConstraintFailure& failure) {
  if (const std::string* message = failure.violation_message()) return ExecError::constraint_violation(*message);
  return std::get<core::StorageError>(failure.value());
}

// Labels are ordered by name here, while the staged record orders them by id. Labels B, A, B come
// out as A, B.
core::NodeValue node_value_of(const core::NodeId& id, const std::vector<std::string>& labels,
                              const core::PropertyMap& properties) {
  core::NodeValue node;
  node.id_ = id;
  node.labels_ = labels;
  std::sort(node.labels_.begin(), node.labels_.end());
  node.labels_.erase(std::unique(node.labels_.begin(), node.labels_.end()), node.labels_.end());
  for (const auto& [name, value] : properties) node.properties_.emplace(name, core::property_value_to_runtime(value));
  return node;
}

core::RelValue rel_value_of(const std::string& edge_type, const core::NodeId& src, const core::NodeId& dst,
                            const core::PropertyMap& properties) {
  core::RelValue rel;
  rel.edge_type_ = edge_type;
  rel.src_ = src;
  rel.dst_ = dst;
  for (const auto& [name, value] : properties) rel.properties_.emplace(name, core::property_value_to_runtime(value));
  return rel;
}

}  // namespace korvel::exec
