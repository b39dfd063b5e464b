// The multiway join: a cyclic pattern joined node variable by node variable. Each variable after
// the first takes the ids adjacent to all its already bound neighbours, found by intersecting their
// sorted partner lists with leapfrog iterators (a worst-case-optimal join).
//
// The join is executor-neutral: it reports each match once, with how many times it repeats, and
// the caller builds its own output. The row executor turns a match into that many rows; the
// factorised executor can make it one batch node named that many times by its selection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

// One match: the node bound to each variable, in `vars` order, and its multiplicity (the product,
// over the pattern relationships, of the stored edges that can stand behind each; at least 1).
using MultiwayMatchFn = std::function<ExecResult<void>(std::span<const core::NodeValue> nodes, std::uint64_t multiplicity)>;

// The shape checks, made once before anything is read: `ordering` a permutation of the variable
// indices, edge endpoints within `vars`, a label on the first variable, an edge from every later
// variable to an earlier one, and no undirected relationship.
ExecResult<void> validate_multiway_join(const plan::MultiwayJoin& join);

// Validates, then reports every match depth first: the first variable's nodes in label-scan order,
// each later variable's candidates ascending by id. No variables give one empty match. The first
// error ends the run. Checks the query deadline as each level starts.
ExecResult<void> leapfrog_multiway_join(const plan::MultiwayJoin& join, const read::Snapshot& snapshot,
                                        const MultiwayMatchFn& on_match);

// The row executor's form: one row per repetition of each match, each variable's name bound to its
// node. The row cap is checked as rows are added.
ExecResult<RowList> multiway_join_rows(const plan::MultiwayJoin& join, const read::Snapshot& snapshot);

}  // namespace korvel::exec
