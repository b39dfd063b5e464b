// Aggregation folded row by row: rows come in batches, in input order, and are not kept. Groups are
// found through compact keys of their key values; they come out in the byte order of their
// composite `value_key` texts, which are made once per group at the end.
//
// The first error is the one aggregating the whole input at once would report: an error in a
// grouping key (the first row's), else the first group, in output order, with an aggregate that
// fails (the first such aggregate; its first evaluation error in row order, else its type error,
// else its overflow). Such errors are kept until `finish`, so that a caller streaming rows from
// operators below can report their errors first. Only the query's limits end `add` early.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/key_table.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

class AggregateRun {
 public:
  // The plan's keys and items are borrowed for the run's lifetime.
  AggregateRun(const std::vector<plan::GroupKey>& group_keys, const std::vector<plan::AggregateItem>& aggregates,
               const Params& params);
  ~AggregateRun();
  AggregateRun(const AggregateRun&) = delete;
  AggregateRun& operator=(const AggregateRun&) = delete;

  ExecResult<void> add(std::span<const core::Row> rows);
  // Whether runs over parts of the input can be merged (merge): every aggregate is a count, a min,
  // a max or a collect. A sum or an average may add floats, whose total depends on the order of
  // adding.
  static bool mergeable(const std::vector<plan::AggregateItem>& aggregates);
  // Takes in `later`, a run of the same keys and aggregates over the rows right after this run's:
  // the groups, their order, values and errors are those of one run over both parts.
  ExecResult<void> merge(AggregateRun&& later);
  // One row per group: the grouping keys under their names, then the aggregates under theirs.
  ExecResult<std::vector<core::Row>> finish();

  struct Fold;

 private:
  struct Group {
    std::vector<core::RuntimeValue> key_values;  // those of the group's first row
    std::uint64_t rows = 0;
    std::vector<Fold> folds;  // one per aggregate item
  };
  Group& new_group(std::vector<core::RuntimeValue> key_values);
  ExecResult<void> fold_row(Group& group, const core::Row& row);
  ExecResult<void> merge_group(Group& group, Group&& later);

  const std::vector<plan::GroupKey>& group_keys_;
  const std::vector<plan::AggregateItem>& aggregates_;
  const Params& params_;
  std::vector<Group> groups_;  // in the order they first came
  KeyTable group_numbers_;
  std::optional<ExecError> key_error_;
  std::string scratch_;  // the key being looked up
  // The key values of the row being grouped: evaluated ones held here, all of them pointed at.
  std::vector<core::RuntimeValue> key_values_;
  std::vector<const core::RuntimeValue*> key_refs_;
  std::uint64_t rows_seen_ = 0;
  HeldMemory held_;
};

}  // namespace korvel::exec
