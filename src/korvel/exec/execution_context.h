// What every operator of one plan execution reads besides its inputs; the row and the factorised
// executors both pass it down their walks.
#pragma once

#include <set>
#include <string>

#include "korvel/core/row.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/procedure_runner.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

struct ExecutionContext {
  const read::Snapshot& snapshot;
  const Params& params;
  const core::Row* outer;  // the row of an enclosing subquery operator, or null
  const std::set<std::string>& referenced;
  const ProcedureRunner* procedures;
};

}  // namespace korvel::exec
