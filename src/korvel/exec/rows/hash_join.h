// The hash joins of the read executor, over the complete outputs of their two inputs.
#pragma once

#include <memory>
#include <optional>

#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// Each probe row with every build row whose key is Cypher-equal (in build order), the probe row's
// bindings winning on a clash, kept when the residual (if any) is true. A null or NaN key matches
// nothing; an empty key list matches every pair.
ExecResult<RowList> hash_join_rows(RowList build, RowList probe, const plan::HashJoin& op, const Params& params);

class JoinTable;

// The rows of a HashJoin without residual for `probe` rows, against its build rows bucketed in
// `table` by the first expressions of its keys: each probe row with every joining build row, as
// hash_join_rows gives them for those probe rows.
ExecResult<RowList> join_probe_rows(const JoinTable& table, const RowList& probe, const Params& params);

// The outer rows that have a Cypher-equal inner row (with `anti_`, those that have none), unchanged
// and in order. With a residual, a match also needs the residual true over the inner row overlaid
// with the outer one.
ExecResult<RowList> hash_semi_join_rows(RowList outer, RowList inner, const plan::HashSemiJoin& op,
                                        const Params& params);

// The distinct keys of a HashJoin's build rows, so that its probe side can leave out early the rows
// no build row joins (a hop then builds no row of such a target).
class JoinKeySet {
 public:
  // Null when the rows are too many to pay for a second pass over them, or when a key fails to
  // evaluate (the join reports that itself).
  static std::shared_ptr<const JoinKeySet> of_build_rows(const RowList& rows, const plan::HashJoin& op,
                                                         const Params& params);
  // Whether a probe row keyed like `row` may join a build row: false for a key that is null, NaN or
  // no build row's; true where the key fails to evaluate (the join reports that).
  bool may_join(const core::Row& row) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// One side of a hash join bucketed by its key, for executors that probe it a row at a time.
class JoinTable {
 public:
  // `first_side`: the rows are read by the first expression of each key pair, else the second.
  static ExecResult<JoinTable> build(RowList rows, const std::vector<plan::JoinKey>& keys, bool first_side,
                                     const Params& params);
  // The built rows that join `row` (read by the other expression of each pair), in build order,
  // kept when `residual` (if any) is true over the built row overlaid with `row`; with
  // `first_only`, at most the first of them.
  ExecResult<std::vector<const core::Row*>> matches(const core::Row& row, const std::optional<cypher::Expr>& residual,
                                                    bool first_only, const Params& params) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace korvel::exec
