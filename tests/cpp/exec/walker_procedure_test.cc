// CallProcedure runs through the runner the caller supplies, with the query's parameters; the
// executor only forwards the call and takes its rows.
#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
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

std::string run(testing::WalkerWorld& world, const std::string& query, const ProcedureRunner* runner,
                const Params& params = {}) {
  auto statement = cypher::parse_query(query);
  if (!statement) return "parse error";
  auto plan = plan::lower_to_logical_plan(*statement);
  if (!plan) return "lower error: " + plan.error().message_;
  auto snap = world.snapshot();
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

TEST(WalkerProcedureTest, RefusedWithoutARunner) {
  testing::WalkerWorld world;
  EXPECT_EQ(run(world, "CALL ns.echo(1) YIELD v RETURN v", nullptr),
            "error: runtime: CallProcedure is not supported by the read executor yet");
}

}  // namespace
}  // namespace korvel::exec
