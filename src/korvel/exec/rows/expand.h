// Expand and OptionalExpand in the read executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

// The hop bounds of a variable-length step once its parameters are resolved.
struct HopRange {
  std::uint32_t min = 1;
  std::uint32_t max = 1;
};

// Absent without a range. A parameter bound must be a non-negative integer; one above the 32-bit
// range means no upper bound.
ExecResult<std::optional<HopRange>> resolve_var_length_range(const std::optional<plan::VarLength>& var_length,
                                                             const Params& params);

struct ExpandSetup;

// One Expand run over its input in parts, one after another in input order: what it learns of
// targets and edges serves every part, and the rows of the parts, joined, are those of the whole
// input run at once. Errors of its hop range come from `start`.
class ExpandRun {
 public:
  static ExecResult<ExpandRun> start(const plan::Expand& op, const read::Snapshot& snapshot, const Params& params,
                                     const std::set<std::string>& referenced, const cypher::Expr* target_test = nullptr,
                                     std::shared_ptr<const JoinKeySet> join_keys = nullptr);
  ~ExpandRun();
  ExpandRun(ExpandRun&&) noexcept;
  ExpandRun& operator=(ExpandRun&&) = delete;
  // The rows of `rows`, the next part of the input.
  ExecResult<RowList> rows(RowList rows, std::optional<std::uint64_t> output_limit = std::nullopt);
  // Counts the targets this run asks for together with `other`'s, a run of the same hop over other
  // parts of the same input: what reading whole columns of the targets' label pays is weighed
  // against the hop's whole input.
  void count_targets_with(const ExpandRun& other);

 private:
  explicit ExpandRun(ExpandSetup setup);
  std::unique_ptr<ExpandSetup> setup_;
};

// One row per path from each input row's source within the hop range, breadth-first. Edge
// properties are read only when the relationship or the path variable is in `referenced`. A null
// source, or a null back-referenced target, gives no row (the padded row under OPTIONAL).
// `target_test`: filter_on_targets of the Filter over it, applied once per target; `join_keys`:
// join_keys_on_targets of the HashJoin over it, the same.
ExecResult<RowList> expand_rows(RowList rows, const plan::Expand& op, const read::Snapshot& snapshot,
                                const Params& params, const std::set<std::string>& referenced,
                                std::optional<std::uint64_t> output_limit = std::nullopt,
                                const cypher::Expr* target_test = nullptr,
                                std::shared_ptr<const JoinKeySet> join_keys = nullptr);

// The test of `parent`, a Filter right over `child`, a single plain hop to targets of a label, that
// the hop may apply once per target instead of building the rows the Filter drops: a test that
// reads nothing but the target and cannot fail (no error goes unmet). The rows kept, their order
// and every error are those of the Filter over every row. Null for any other pair, under a row cap
// (which counts the hop's own rows) and where the general operators alone run.
const cypher::Expr* filter_on_targets(const plan::LogicalPlan& parent, const plan::LogicalPlan& child,
                                      const Params& params);

// The same for `parent`, a HashJoin whose build rows are `build` (its first input), over `child`,
// its probe side and such a hop: the build rows' keys, when the probe side's key expressions read
// nothing but the target and cannot fail. A target whose key no build row has joins nothing, so its
// rows are never built; the join still runs over the rows that are.
std::shared_ptr<const JoinKeySet> join_keys_on_targets(const plan::LogicalPlan& parent, const plan::LogicalPlan& child,
                                                       const RowList& build, const Params& params);

}  // namespace korvel::exec
