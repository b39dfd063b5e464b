// Semi joins that ask only whether a node has a neighbour. A pattern predicate or EXISTS on one hop
// from a node, `(p)<-[:T]-()`, becomes a semi join of the outer rows with
//   Expand(p -> x) over NodeScan(p:L)          keys [p._id = p._id], no residual
// whose inner side lists every hop from every node of L (every flight of every plane) to keep one
// key per node. Such a join is answered per outer row instead: its node is expanded and the first
// neighbour that passes the hop's target test decides, so the cost follows the outer nodes and
// their first edges, not the label's whole adjacency. Rows, their order and the anti form are the
// same; the hop's target test is the Expand's own (expand_steps.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/row.h"
#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/expand_steps.h"
#include "korvel/exec/factorised/factorised_batch.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/read/edge_pairs.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// The hop when `op` has the shape above and no row cap is set (the usual execution checks the
// inner rows against it); none otherwise. The hop may sit under a Filter that tests its target
// alone, a target of one label: `(p)-[:T]->(q:L) WHERE q.age > 80`, when that test cannot fail
// (column_expressions.h): the usual join runs its inner side first, so an error there would be the
// one it reports, also where the outer side fails too, and the road runs the outer side first.
const plan::Expand* neighbour_hop(const plan::HashSemiJoin& op, const Params& params);
// That Filter's test, when there is one.
const cypher::Expr* target_test(const plan::HashSemiJoin& op);

class NeighbourProbe {
 public:
  NeighbourProbe(const plan::HashSemiJoin& op, const plan::Expand& hop, const ExecutionContext& cx)
      : op_(op), hop_(hop), cx_(cx) {}

  // Readies the probe for `rows` outer rows: a few expand their own nodes; many read the hop's
  // edge lists once, whole, and look their nodes up in them. A target test lists the label's
  // nodes that pass it first, for many rows only. False where the usual join must answer: few
  // rows under a target test, or a test that fails to evaluate on some node of the label.
  ExecResult<bool> prepare(std::size_t rows);

  // Whether the join keeps the row; none when its key is neither a node nor null (the usual join,
  // with its inner rows, decides then).
  ExecResult<std::optional<bool>> keeps(const core::Row& row) const;

 private:
  // The hop's edges of one type as (node, partner) pairs ascending by node, for the probe's side;
  // kept in the cache per snapshot, type and side, so a repeated query reads and sorts them once.
  struct Partners {
    std::vector<read::EdgePair> pairs;
    std::uint64_t bytes() const { return pairs.capacity() * sizeof(read::EdgePair); }
  };
  ExecResult<std::shared_ptr<const Partners>> partners_of(const std::string& type);
  ExecResult<bool> list_passing_targets();
  ExecResult<bool> has_neighbour(const core::NodeId& id) const;
  ExecResult<bool> passes(const core::NodeId& partner) const;

  const plan::HashSemiJoin& op_;
  const plan::Expand& hop_;
  const ExecutionContext& cx_;
  std::optional<ExpandSetup> setup_;
  std::vector<std::shared_ptr<const Partners>> partners_;  // empty: each node is expanded
  std::optional<std::vector<core::NodeId>> passing_targets_;  // ascending: the target test's nodes
  HeldMemory held_;
};

// The outer rows the join keeps, in their order; none (and `outer` as it was) when some row needs
// the usual join.
ExecResult<std::optional<RowList>> neighbour_semi_join_rows(RowList& outer, const plan::HashSemiJoin& op,
                                                            const plan::Expand& hop, const ExecutionContext& cx);

// The same over a batch: its selection keeps the entries the join keeps, and true; false (and the
// batch as it was) when some entry needs the usual join.
ExecResult<bool> neighbour_semi_join_factorised(FactorizedBatch& outer, const plan::HashSemiJoin& op,
                                                const plan::Expand& hop, const ExecutionContext& cx);

}  // namespace korvel::exec
