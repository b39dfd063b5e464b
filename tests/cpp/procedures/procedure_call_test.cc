// YIELD binding and the mapping of algorithm errors to executor errors.
#include <gtest/gtest.h>

#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {
namespace {

using core::RuntimeValue;

// Cells are matched to columns by position: with the column list of the next test, cell 0 is
// node_id and cell 1 is component.
std::vector<core::RuntimeList> two_rows() {
  return {{RuntimeValue::integer(1), RuntimeValue::string("a")}, {RuntimeValue::integer(2), RuntimeValue::string("b")}};
}

TEST(ProjectYieldColumnsTest, BindsColumnsUnderTheirOutputNames) {
  const std::vector<std::string> columns{"node_id", "component"};
  // An empty yield list binds every column under its own name.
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
  // With no rows there is no cell to look up, so the error has to come from checking the yield
  // names against the column list. One unknown name fails the whole call, even though the valid
  // `node_id` comes before it.
  auto r = project_yield_columns("algo.fast_rp", {"node_id", "embedding"}, {}, {{"node_id", "n"}, {"node", "node"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "EvalError: procedure `algo.fast_rp` has no output column `node` (available: node_id, embedding) at [0..0)");
}

// Rows straight from an algorithm's table: the same binding, with only the yielded cells made and
// each once.
TEST(ProjectYieldColumnsTest, TablesMakeOnlyTheYieldedCellsOnce) {
  // Records each call of the cell maker as (column, raw value), so the test can tell which cells
  // were made, how often and in what order.
  std::vector<std::pair<std::size_t, std::uint64_t>> made;
  auto table = [&] {
    // The table holds one raw value per row, and the maker derives every column of the row from
    // it: value 1 gives node_id 1 and component "b", value 0 gives node_id 0 and component "a".
    return algo::AlgoTable{{"node_id", "component"}, {1, 0}, [&made](std::size_t c, std::uint64_t v) {
                             made.emplace_back(c, v);
                             return c == 0 ? RuntimeValue::integer(static_cast<std::int64_t>(v))
                                           : RuntimeValue::string(v == 0 ? "a" : "b");
                           }};
  };
  auto all = project_yield_table("algo.wcc", table(), {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0], (core::Row{{"node_id", RuntimeValue::integer(1)}, {"component", RuntimeValue::string("b")}}));
  // Drops the cells made for the full binding above, so that the record covers the next call only.
  made.clear();
  auto picked = project_yield_table("algo.wcc", table(), {{"component", "c"}, {"component", "d"}});
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0], (core::Row{{"c", RuntimeValue::string("b")}, {"d", RuntimeValue::string("b")}}));
  EXPECT_EQ((*picked)[1], (core::Row{{"c", RuntimeValue::string("a")}, {"d", RuntimeValue::string("a")}}));
  // Two names over two rows need four bindings but only two cells: (1, 1) for the first row and
  // (1, 0) for the second. Column 0 is absent because node_id is not yielded.
  EXPECT_EQ(made, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1, 1}, {1, 0}}));
  made.clear();
  auto unknown = project_yield_table("algo.wcc", table(), {{"component", "c"}, {"node", "node"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(),
            "EvalError: procedure `algo.wcc` has no output column `node` (available: node_id, component) at [0..0)");
  // The valid `component` comes before the unknown name, so an empty record shows that all names
  // are checked before the first cell is made.
  EXPECT_TRUE(made.empty());
}

TEST(ExecErrorFromAlgoTest, KindsMapToExecutorErrors) {
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::argument("bad")), make_arg_error("bad"));
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::timeout()), exec::ExecError::timeout());
  // A timeout reported by storage must equal the executor's own timeout, so callers see one kind
  // of timeout whichever layer raised it. Other storage errors, like the one below, are carried
  // over as they are.
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::from_storage(core::StorageError::timeout())),
            exec::ExecError::timeout());
  const core::StorageError broken = core::StorageError::invariant("lsn column missing");
  EXPECT_EQ(exec_error_from_algo(algo::AlgoError::from_storage(broken)), exec::ExecError(broken));
}

}  // namespace
}  // namespace korvel::procedures
