// CallProcedure runs through the runner the caller supplies, with the query's parameters; the
// executor only forwards the call and takes its rows.
#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "korvel/exec/factorised/factorised_executor.h"
#include "korvel/exec/query_limits.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// Answers every call with one row per argument, binding the first yield alias to the name and
// the argument count, so a test sees what reached the runner.
class EchoRunner final : public ProcedureRunner {
 public:
  ExecResult<std::vector<core::Row>> run_procedure(const plan::CallProcedure& call, const read::Snapshot&,
                                                   const Params& params) const override {
    ++calls_;
    if (call.name_ == "fail") return std::unexpected(ExecError::timeout());
    const std::string alias = call.yields_.empty() ? "out" : call.yields_.front().alias_;
    std::vector<core::Row> rows;
    for (std::size_t i = 0; i < call.args_.size(); ++i) {
      auto value = evaluate(call.args_[i], core::Row{}, params);
      if (!value) return std::unexpected(ExecError(value.error()));
      rows.push_back(core::Row{{alias, *value}});
    }
    return rows;
  }
  mutable int calls_ = 0;
};

// Yields `v` = 0, 1, ..., n - 1 (n the call's one integer argument), streamed two rows at a time;
// `fail` fails before any row.
class CountingRunner final : public ProcedureRunner {
 public:
  ExecResult<std::vector<core::Row>> run_procedure(const plan::CallProcedure& call, const read::Snapshot&,
                                                   const Params& params) const override {
    ++lists_;
    if (call.name_ == "fail") return std::unexpected(ExecError::timeout());
    auto n = evaluate(call.args_.at(0), core::Row{}, params);
    std::vector<core::Row> rows;
    for (std::int64_t i = 0; i < *n->get_if<std::int64_t>(); ++i) rows.push_back(core::Row{{"v", RuntimeValue::integer(i)}});
    return rows;
  }
  ExecResult<void> stream_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                    const Params& params, const RowBatchSink& sink) const override {
    auto rows = run_procedure(call, snapshot, params);
    --lists_;
    if (!rows) return std::unexpected(rows.error());
    for (std::size_t at = 0; at < rows->size(); at += 2) {
      ++batches_;
      std::vector<core::Row> batch(rows->begin() + at, rows->begin() + std::min(rows->size(), at + 2));
      if (auto ok = sink(batch); !ok) return ok;
    }
    return {};
  }
  mutable int lists_ = 0;
  mutable int batches_ = 0;
};

std::string run(testing::WalkerWorld& world, const std::string& query, const ProcedureRunner* runner,
                const Params& params = {}, bool factorised = false) {
  auto statement = cypher::parse_query(query);
  if (!statement) return "parse error";
  auto plan = plan::lower_to_logical_plan(*statement);
  if (!plan) return "lower error: " + plan.error().message_;
  auto snap = world.snapshot();
  if (factorised) return testing::rows_text(execute_factorized_rows(*plan, *snap, params, runner));
  return testing::rows_text(walker::box_execute(*plan, *snap, params, nullptr, runner));
}

TEST(WalkerProcedureTest, CallRunsThroughTheRunner) {
  testing::WalkerWorld world;
  EchoRunner runner;
  EXPECT_EQ(run(world, "CALL ns.echo(1, $p) YIELD v AS x RETURN x * 2 AS y", &runner, {{"p", RuntimeValue::integer(5)}}),
            "y=Integer(2) | y=Integer(10)");
  EXPECT_EQ(runner.calls_, 1);
  EXPECT_EQ(run(world, "CALL ns.fail() YIELD v RETURN v", &runner), "error: query exceeded the configured timeout");
}

// An aggregate straight over a CALL folds the streamed batches; the same aggregate over a list
// (a filter in between) gives the same rows, in both executors, and the row executor still holds
// the procedure's rows to the row cap.
TEST(WalkerProcedureTest, AggregatesOverACallFoldItsBatches) {
  testing::WalkerWorld world;
  const std::string aggregates =
      "RETURN v % 3 AS k, count(*) AS c, collect(v) AS l, sum(v) AS s, count(DISTINCT v / 2) AS d, max(v) AS m";
  for (bool factorised : {false, true}) {
    CountingRunner runner;
    const std::string streamed = run(world, "CALL ns.count(7) YIELD v " + aggregates, &runner, {}, factorised);
    EXPECT_EQ(runner.lists_, 0);
    EXPECT_EQ(runner.batches_, 4);
    EXPECT_EQ(streamed,
              "c=Integer(3) d=Integer(3) k=Integer(0) l=List([Integer(0), Integer(3), Integer(6)]) m=Integer(6) "
              "s=Integer(9) | c=Integer(2) d=Integer(2) k=Integer(1) l=List([Integer(1), Integer(4)]) m=Integer(4) "
              "s=Integer(5) | c=Integer(2) d=Integer(2) k=Integer(2) l=List([Integer(2), Integer(5)]) m=Integer(5) "
              "s=Integer(7)");
    EXPECT_EQ(run(world, "CALL ns.count(7) YIELD v WITH v WHERE true " + aggregates, &runner, {}, factorised),
              streamed);
    EXPECT_EQ(runner.lists_, 1);
    EXPECT_EQ(run(world, "CALL ns.count(0) YIELD v RETURN count(*) AS c, sum(v) AS s", &runner, {}, factorised),
              "c=Integer(0) s=Null");
    EXPECT_EQ(run(world, "CALL ns.fail(0) YIELD v RETURN count(*) AS c", &runner, {}, factorised),
              "error: query exceeded the configured timeout");
    EXPECT_EQ(run(world, "CALL ns.count(3) YIELD v RETURN v, sum(1 / (v - 1)) AS s", &runner, {}, factorised),
              "error: EvalError: integer division by zero at [39..49)");
    ScopedRowCap cap(4);
    EXPECT_EQ(run(world, "CALL ns.count(5) YIELD v RETURN count(*) AS c", &runner, {}, factorised),
              factorised ? "c=Integer(5)" : "error: query exceeded the configured row cap of 4");
    EXPECT_EQ(run(world, "CALL ns.count(5) YIELD v WITH v WHERE true RETURN count(*) AS c", &runner, {}, factorised),
              factorised ? "c=Integer(5)" : "error: query exceeded the configured row cap of 4");
  }
}

TEST(WalkerProcedureTest, RefusedWithoutARunner) {
  testing::WalkerWorld world;
  EXPECT_EQ(run(world, "CALL ns.echo(1) YIELD v RETURN v", nullptr),
            "error: runtime: CallProcedure is not supported by the read executor yet");
}

}  // namespace
}  // namespace korvel::exec
