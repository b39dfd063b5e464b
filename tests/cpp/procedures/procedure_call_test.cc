// YIELD binding and the mapping of algorithm errors to executor errors.
#include <gtest/gtest.h>

#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {
namespace {

using core::RuntimeValue;

std::vector<core::RuntimeList> two_rows() {
  return {{RuntimeValue::integer(1), RuntimeValue::string("a")}, {RuntimeValue::integer(2), RuntimeValue::string("b")}};
}

TEST(ProjectYieldColumnsTest, BindsColumnsUnderTheirOutputNames) {
  const std::vector<std::string> columns{"node_id", "component"};
  auto all = project_yield_columns("algo.wcc", columns, two_rows(), {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[1], (core::Row{{"node_id", RuntimeValue::integer(2)}, {"component", RuntimeValue::string("b")}}));

  // One column twice under two names; an unlisted column is dropped; row order is kept.
  auto picked = project_yield_columns("algo.wcc", columns, two_rows(), {{"component", "c"}, {"component", "d"}});
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0], (core::Row{{"c", RuntimeValue::string("a")}, {"d", RuntimeValue::string("a")}}));
  EXPECT_EQ((*picked)[1], (core::Row{{"c", RuntimeValue::string("b")}, {"d", RuntimeValue::string("b")}}));
}

TEST(ProjectYieldColumnsTest, UnknownColumnFailsEvenWithoutRows) {
  auto r = project_yield_columns("algo.fast_rp", {"node_id", "embedding"}, {}, {{"node_id", "n"}, {"node", "node"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "EvalError: procedure `algo.fast_rp` has no output column `node` (available: node_id, embedding) at [0..0)");
}

TEST(ExecErrorFromAlgoTest, KindsMapToExecutorErrors) {
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::argument("bad")), make_arg_error("bad"));
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::timeout()), exec::ExecError::timeout());
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::from_storage(core::StorageError::timeout())),
            exec::ExecError::timeout());
  const core::StorageError broken = core::StorageError::invariant("lsn column missing");
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::from_storage(broken)), exec::ExecError(broken));
}

}  // namespace
}  // namespace korvel::procedures
