// The hash joins of the read executor, over the complete outputs of their two inputs.
#pragma once

#include "korvel/exec/walker_operators.h"

namespace korvel::exec {

// Each probe row with every build row whose key is Cypher-equal (in build order), the probe row's
// bindings winning on a clash, kept when the residual (if any) is true. A null or NaN key matches
// nothing; an empty key list matches every pair.
ExecResult<RowList> hash_join_rows(RowList build, RowList probe, const plan::HashJoin& op, const Params& params);

// The outer rows that have a Cypher-equal inner row (with `anti_`, those that have none), unchanged
// and in order. With a residual, a match also needs the residual true over the inner row overlaid
// with the outer one.
ExecResult<RowList> hash_semi_join_rows(RowList outer, RowList inner, const plan::HashSemiJoin& op,
                                        const Params& params);

}  // namespace korvel::exec
