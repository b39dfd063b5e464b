#include "korvel/exec/rows/column_targets.h"

#include <algorithm>
#include <memory>

#include "korvel/core/sorted_ids.h"
#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

using core::NodeId;

// A scan of the label reads every node of it at a small part of a lookup's cost per node: it pays
// once the ids asked for are about this share of the label's nodes (and its columns are kept for
// the queries after).
constexpr std::uint64_t kScanPaysAt = 8;

// Targets per range of the loops run side by side.
constexpr std::size_t kIdsPerRange = 16384;
// Places past the last id found looked at one by one before a search of the rest.
constexpr int kStepsBeforeSearch = 8;

// The rows of the label the node tables list, an upper bound of its nodes there; none where a
// table does not say (a scoped one, or one without label counts).
std::optional<std::uint64_t> listed_label_rows(const read::Snapshot& snapshot, const std::string& label) {
  const std::optional<std::uint32_t> label_id = snapshot.manifest().label_dict_.lookup(label);
  std::uint64_t total = 0;
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    const core::SstDescriptor& table = snapshot.manifest().ssts_[position];
    if (!table.scope_.empty() || !table.label_index_ || table.label_index_->per_label_counts_.empty())
      return std::nullopt;
    if (!label_id) continue;
    for (const core::LabelCount& c : table.label_index_->per_label_counts_)
      if (c.label_id_ == *label_id) total += c.count_;
  }
  return total;
}

// The memtable's entries count as the label's too: a label written since the last flush is not
// scanned again after every commit for a few targets.
bool scan_pays(const read::Snapshot& snapshot, const std::string& label, std::size_t wanted) {
  const std::optional<std::uint64_t> listed = listed_label_rows(snapshot, label);
  return listed && static_cast<std::uint64_t>(wanted) * kScanPaysAt >= *listed + snapshot.committed_memtable_entries();
}

// The label sets of the columns' codes, as a node value holds them.
std::vector<std::vector<std::string>> label_sets(const LabelColumn& sets) {
  std::vector<std::vector<std::string>> out;
  out.reserve(sets.distinct());
  for (std::uint32_t code = 0; code < sets.distinct(); ++code) {
    std::vector<std::string>& texts = out.emplace_back();
    const core::PropertyValue set = sets.value(code);
    for (const core::PropertyValue& text : std::get<core::PropertyList>(set.value()))
      texts.push_back(std::get<std::string>(text.value()));
  }
  return out;
}

}  // namespace

bool tests_on_columns(const cypher::Expr& test, const std::string& alias, const std::vector<std::string>& properties,
                      const Params& params) {
  std::vector<std::string> read;
  if (!reads_only_properties(test, alias, read) || !cannot_fail(test, params) || varies_between_evaluations(test))
    return false;
  return std::ranges::all_of(read, [&](const std::string& p) {
    return p != kNodeIdKey && std::ranges::find(properties, p) != properties.end();
  });
}

ExecResult<std::optional<std::vector<std::optional<core::NodeValue>>>> label_column_nodes(
    const read::Snapshot& snapshot, const std::string& label, const std::vector<NodeId>& ids,
    const std::vector<std::string>& properties, std::size_t wanted, const ColumnTargetTest* test) {
  if (!read::derived_snapshot_key(snapshot)) return std::nullopt;
  // The columns read: the label sets first, then every property but the id.
  std::vector<std::string> read{std::string(kLabelSetKey)};
  for (const std::string& p : properties)
    if (p != kNodeIdKey) read.push_back(p);
  std::shared_ptr<const LabelColumns> nodes = kept_label_columns(snapshot, label, read);
  if (!nodes) {
    if (!scan_pays(snapshot, label, wanted)) return std::nullopt;
    KORVEL_ASSIGN_OR_RETURN(nodes, coded_label_columns(snapshot, label, read));
    if (!nodes) return std::nullopt;
    // coded_label_columns sorts the names it is given: the label sets' key (a NUL first) stays first.
  }
  const std::vector<NodeId>& label_ids = nodes->ids();
  for (std::size_t p = 0; p < read.size(); ++p) {
    const LabelColumn& column = nodes->column(p);
    if (!column.coded || (!column.codes.empty() && column.codes.size() != label_ids.size()) ||
        (column.codes.empty() && column.nodes != label_ids.size()))
      return std::nullopt;
  }
  const std::vector<std::vector<std::string>> sets = label_sets(nodes->column(0));

  // Each id's position among the label's ids, side by side in ranges; ids met in ascending order
  // (as a batch of first hops gives them) are searched for past the last one found.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> at(ids.size(), kNone);
  query_parallel_for(ids.size(), kIdsPerRange, [&](std::size_t begin, std::size_t end) {
    auto from = label_ids.begin();
    for (std::size_t k = begin; k < end; ++k) {
      if (k > begin && ids[k] < ids[k - 1]) from = label_ids.begin();
      // The next id is most often a few places on: those are looked at before a search.
      for (int step = 0; step < kStepsBeforeSearch && from != label_ids.end() && *from < ids[k]; ++step) ++from;
      if (from != label_ids.end() && *from < ids[k])
        from += static_cast<std::ptrdiff_t>(core::lower_bound_id(std::span<const NodeId>(from, label_ids.end()), ids[k]));
      if (from != label_ids.end() && *from == ids[k]) at[k] = static_cast<std::uint32_t>(from - label_ids.begin());
    }
  });
  KORVEL_TRY(check_deadline());
  if (test != nullptr) {
    // One pass in id order: the test is evaluated once per distinct combination it reads.
    ColumnExpression keeps(*nodes, read, test->test, test->alias, test->params);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (at[k] == kNone) continue;
      KORVEL_TRY(check_deadline_every(k));
      KORVEL_ASSIGN_OR_RETURN(const core::RuntimeValue* kept, keeps.at(at[k]));
      const bool* b = kept->get_if<bool>();
      if (b == nullptr || !*b) at[k] = kNone;
    }
  }
  std::vector<std::optional<core::NodeValue>> out(ids.size());
  query_parallel_for(ids.size(), kIdsPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (at[k] == kNone) continue;
      const std::size_t i = at[k];
      core::NodeValue& node = out[k].emplace();
      node.id_ = ids[k];
      node.labels_ = sets[nodes->column(0).code(i)];
      for (std::size_t p = 1; p < read.size(); ++p) {
        const LabelColumn& column = nodes->column(p);
        const std::uint32_t code = column.code(i);
        if (code != LabelColumn::kAbsent)
          node.properties_.emplace_hint(node.properties_.end(), read[p],
                                        core::property_value_to_runtime(column.value(code)));
      }
    }
  });
  KORVEL_TRY(check_deadline());
  return out;
}

}  // namespace korvel::exec
