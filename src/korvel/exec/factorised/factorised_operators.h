// The operators of the factorised executor that extend or narrow their input batch in place, and
// its TopN, which orders selection entries by keys computed on partial rows.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "korvel/exec/factorised/factorised_batch.h"

namespace korvel::exec {

// ---- Lookups under a row and filtering (factorised_lookups.cc)

// Each row extended by the nodes the read executor's NodeById / NodeByPropertyValue finds for it;
// a row with none is dropped.
ExecResult<FactorizedBatch> nodes_by_id_factorised(FactorizedBatch input, const plan::NodeById& op,
                                                   const read::Snapshot& snapshot, const Params& params);
ExecResult<FactorizedBatch> nodes_by_property_value_factorised(FactorizedBatch input,
                                                               const plan::NodeByPropertyValue& op,
                                                               const read::Snapshot& snapshot, const Params& params);
// Keeps the entries whose predicate is true. `reads` holds every variable the predicate may read;
// only those are materialised per row.
ExecResult<FactorizedBatch> filter_factorised(FactorizedBatch input, const cypher::Expr& predicate,
                                              const std::set<std::string>& reads, const Params& params);

// ---- Hash joins (factorised_joins.cc)

// Each probe row extended by the build rows it joins, probe-major, the probe value winning where
// both sides bind a name. The build side counts against the row cap.
ExecResult<FactorizedBatch> hash_join_factorised(FactorizedBatch build, FactorizedBatch probe,
                                                 const plan::HashJoin& op, const Params& params);
// The outer entries with (with `anti_`, without) a matching inner row; the inner side adds no
// binding (the executor checks it against the row cap before the outer side runs).
ExecResult<FactorizedBatch> hash_semi_join_factorised(FactorizedBatch outer, FactorizedBatch inner,
                                                      const plan::HashSemiJoin& op, const Params& params);

// ---- TopN (factorised_top_n.cc)

// Orders by the sort keys (stable), then pages; `reads` holds every variable the keys may read.
// Keys are evaluated for every row, also when nothing is returned.
ExecResult<RowList> top_n_factorised(const FactorizedBatch& input, const std::vector<plan::SortKey>& keys,
                                     const std::set<std::string>& reads, const Params& params, std::uint64_t skip,
                                     std::uint64_t limit);

}  // namespace korvel::exec
