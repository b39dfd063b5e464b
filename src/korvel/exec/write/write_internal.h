// Shared state and steps of the write executor; private to this layer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/runtime_value.h"
#include "korvel/exec/write/merge_key_index.h"
#include "korvel/exec/write/write_executor.h"
#include "korvel/read/edge_view.h"
#include "korvel/read/node_view.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/sst_index.h"
#include "korvel/storage/constraint_check.h"

namespace korvel::exec {

using RowList = std::vector<core::Row>;

// One write query in progress: the session, the parameters, and the reads it needs. The committed
// state cannot change while the query holds the session, so one snapshot of it serves every
// read; what the query staged is read from the session's overlay on top of it.
class WriteRun {
 public:
  WriteRun(const WriteTarget& target, const Params& params);
  ~WriteRun();
  WriteRun(const WriteRun&) = delete;
  WriteRun& operator=(const WriteRun&) = delete;

  storage::WriterSession& session() const { return target_.session; }
  const Params& params() const { return params_; }
  const ProcedureRunner* procedures() const { return target_.procedures; }
  const core::Manifest& manifest() const { return target_.session.current().manifest; }

  // A snapshot of committed data with everything staged so far applied on top.
  std::unique_ptr<read::Snapshot> staged_snapshot() const;
  // The node as the query's staged view holds it; absent when it does not exist or is deleted.
  core::StorageResult<read::NodeAnswer> staged_node(const core::NodeId& id) const;
  // Reads the committed versions of `ids` in one batch for the staged_node calls that follow, and
  // forgets those of an earlier batch. Only a shortcut: a failed read leaves each node to its own
  // lookup, which meets whatever the batch met, in row order.
  void prefetch_nodes(std::span<const core::NodeId> ids);
  void forget_prefetched() { prefetched_.clear(); }
  // The relationship as the staged view holds it; absent when it does not exist or is deleted.
  core::StorageResult<std::optional<read::EdgeView>> staged_edge(const std::string& edge_type, const core::NodeId& src,
                                                                 const core::NodeId& dst) const;
  // Every edge type the staged view may hold, ascending.
  std::set<std::string> known_edge_types() const;

  // The nodes of `label` in the staged view that may hold `values` (by MERGE's comparison),
  // ascending by id; none when the values cannot be keyed (see MergeKeyIndex::key_of). Candidates
  // only: each must still be checked against its staged node.
  ExecResult<std::optional<std::vector<core::NodeId>>> merge_candidates(const std::string& label,
                                                                         const core::PropertyMap& values);

  // The constraint scope of the session, its fallback scans reading the staged view.
  storage::ConstraintScope constraint_scope() const;

  // Nesting of FOREACH bodies, writing subqueries and binary operators, which the executor runs
  // by recursion: bounded, so no query can exhaust the native stack.
  static constexpr int kMaxNesting = 128;
  bool enter_nested() { return ++nesting_ <= kMaxNesting; }
  void leave_nested() { --nesting_; }

  // Nodes removed by a plain DELETE, in the order first deleted; whether they kept relationships
  // can only be told once the whole query has run.
  void note_plain_delete(const core::NodeId& id) {
    if (plainly_deleted_seen_.insert(id).second) plainly_deleted_.push_back(id);
  }
  const std::vector<core::NodeId>& plainly_deleted() const { return plainly_deleted_; }

 private:
  const WriteTarget& target_;
  const Params& params_;
  std::shared_ptr<const read::SstIndex> index_;
  std::unique_ptr<read::Snapshot> committed_;
  std::unique_ptr<storage::LabelScanner> scanner_;
  // Brings `index` up to date with the committed nodes of `label` and everything staged.
  ExecResult<void> refresh_merge_index(const std::string& label, MergeKeyIndex& index);

  int nesting_ = 0;
  // By label and property names.
  std::map<std::pair<std::string, std::vector<std::string>>, MergeKeyIndex> merge_indexes_;
  std::uint64_t merge_index_bytes_ = 0;
  std::vector<core::NodeId> plainly_deleted_;
  std::set<core::NodeId> plainly_deleted_seen_;
  // Committed versions read ahead by prefetch_nodes; the staged overlay still comes first.
  std::unordered_map<core::NodeId, read::NodeAnswer> prefetched_;
};

// ---- Storable values (write_values.cc)

// The stored form of a value a clause evaluated from `expr` for `property`. Nodes, relationships,
// paths and int8 vectors are refused, and so are non-finite floats.
ExecResult<core::PropertyValue> check_storable_property_value(const core::RuntimeValue& value, const cypher::Expr& expr,
                                                              std::string_view property);
// One entry of a property map as it will be stored; the refusal names the entry.
ExecResult<core::PropertyValue> check_storable_entry(std::string_view name, const core::RuntimeValue& value);
// A whole runtime property map, entry by entry in key order.
ExecResult<core::PropertyMap> check_round_trip(const core::RuntimeMap& map);
// A property set to null is not stored at all: the key goes.
void drop_null_properties(core::PropertyMap& properties);
// The map a `$props` spread gives: entries into `stored`, the `_id` entry into `id` (refused with
// `id_refusal` when given).
ExecResult<void> eval_properties_spread(const cypher::Expr& expr, const core::Row& row, const Params& params,
                                        core::PropertyMap& stored, std::optional<core::NodeId>& id,
                                        const std::optional<std::string_view>& id_refusal);

// ---- Staging (write_staging.cc)

// Stages the node's whole record (every label, every property) and brings its unique-index
// entries up to date.
ExecResult<void> stage_node_write(storage::WriterSession& session, const std::vector<std::string>& labels,
                                  const core::NodeId& id, const core::PropertyMap& properties);
ExecResult<void> stage_edge_write(storage::WriterSession& session, const std::string& edge_type, const core::NodeId& src,
                                  const core::NodeId& dst, const core::PropertyMap& properties);
ExecResult<void> stage_node_tombstone(storage::WriterSession& session, const core::NodeId& id);
ExecResult<void> stage_edge_tombstone(storage::WriterSession& session, const std::string& edge_type,
                                      const core::NodeId& src, const core::NodeId& dst);
// A constraint failure as the executor reports it.
ExecError constraint_error(const storage::ConstraintFailure& failure);

// The runtime node value of a stored record.
core::NodeValue node_value_of(const core::NodeId& id, const std::vector<std::string>& labels,
                              const core::PropertyMap& properties);
core::RelValue rel_value_of(const std::string& edge_type, const core::NodeId& src, const core::NodeId& dst,
                            const core::PropertyMap& properties);

// ---- MERGE matching (write_merge_match.cc)

// The evaluated properties of a node pattern: the stored values to match and probe with, and the
// node id a `_id` property names.
struct PatternProperties {
  core::PropertyMap stored;
  std::optional<core::NodeId> id;
};
ExecResult<PatternProperties> eval_node_pattern(const plan::CreateNode& node, const core::Row& row,
                                                const Params& params);
// A pattern value against a stored one: integers and floats numerically, every other kind by
// value. A pattern null matches a stored null only.
bool stored_value_matches(const core::PropertyValue& expected, const core::PropertyValue& actual);
// Every pattern property present on `properties` with a matching value.
bool properties_match(const core::PropertyMap& pattern, const core::PropertyMap& properties);
// Every label of the pattern, its `_id` when given, and its properties.
bool node_matches(const plan::CreateNode& node, const PatternProperties& pattern, const read::NodeView& view);
core::NodeValue to_node_value(const read::NodeView& view);
// The nodes one node pattern matches for `row`, in the order of the access path that found them.
ExecResult<std::vector<core::NodeValue>> find_existing(const plan::CreateNode& node, const core::Row& row,
                                                       WriteRun& run);

// ---- The operators, one input row each

ExecResult<core::Row> execute_create(const std::vector<plan::CreateElement>& elements, core::Row row, WriteRun& run);
// The rows of one MERGE for one input row: one per matched node, or the one row that created it.
ExecResult<RowList> execute_merge(const plan::Merge& op, const core::Row& row, WriteRun& run);
ExecResult<core::Row> execute_set(const std::vector<plan::SetItem>& items, core::Row row, WriteRun& run);
ExecResult<core::Row> execute_remove(const std::vector<plan::RemoveItem>& items, core::Row row, WriteRun& run);
ExecResult<void> execute_delete(const plan::Delete& op, const core::Row& row, WriteRun& run);
// Once the query has run: refuses it when a node it deleted without DETACH still has a relationship
// the query did not delete, which would be left pointing at nothing.
ExecResult<void> check_deleted_nodes_detached(WriteRun& run);
// The FOREACH of one row: `list` already evaluated.
ExecResult<void> execute_foreach(const core::RuntimeList& list, const std::string& variable,
                                 const plan::LogicalPlan& body, const core::Row& row, WriteRun& run);
// The rows of a FOREACH body run for one row: write operators over an Argument or Empty leaf only.
ExecResult<RowList> execute_foreach_body(const plan::LogicalPlan& plan, const core::Row& row, WriteRun& run);
// The list of a FOREACH: null gives none, anything but a list is refused.
ExecResult<std::optional<core::RuntimeList>> foreach_list(const plan::Foreach& op, const core::Row& row,
                                                          const Params& params);

}  // namespace korvel::exec
