/*
 * Checks how execution errors are displayed and how a storage deadline is told apart from the
 * query timeout. An ExecError wraps an evaluation or storage error or is one of its own kinds. A
 * storage timeout becomes the query timeout only through from_deadline_checked_read; plain
 * wrapping keeps it a storage error, and the property lookups at the end follow the plain route.
 */
#include "korvel/exec/exec_error.h"

#include <gtest/gtest.h>

#include "korvel/read/read_deadline.h"
#include "korvel/exec/property_lookup_adapter.h"
#include "../read/read_world.h"

namespace korvel::exec {
namespace {

using core::StorageError;

TEST(ExecError, EveryVariantDisplaysItsText) {
  struct Case {
    ExecError error;
    std::string text;
  };
  // The row cap is the largest unsigned 64-bit value, which would print as -1 if it were treated
  // as signed.
  const std::vector<Case> cases = {
      {EvalError{"division by zero", {7, 12}}, "EvalError: division by zero at [7..12)"},
      {StorageError::invariant("x"), "storage: invariant violation: x"},
      {StorageError::timeout(), "storage: read query exceeded its deadline"},
      {ExecError::runtime("UNWIND expects a list"), "runtime: UNWIND expects a list"},
      {ExecError::constraint_violation("Person.email taken"), "constraint violation: Person.email taken"},
      {ExecError::timeout(), "query exceeded the configured timeout"},
      {ExecError::row_cap_exceeded(18446744073709551615ULL),
       "query exceeded the configured row cap of 18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // The prefix comes from EvalError itself, so it reads the same unwrapped as inside an ExecError.
  EXPECT_EQ((EvalError{"m", {0, 0}}.display()), "EvalError: m at [0..0)");
}

TEST(ExecError, OnlyDeadlineCheckedReadsTurnTheStorageDeadlineIntoTheTimeout) {
  EXPECT_TRUE(ExecError::from_deadline_checked_read(StorageError::timeout()).is<ExecError::Timeout>());
  EXPECT_EQ(ExecError::from_deadline_checked_read(StorageError::invariant("x")),
            ExecError(StorageError::invariant("x")));
  EXPECT_TRUE(ExecError(StorageError::timeout()).is<ExecError::Storage>());
}

TEST(PropertyLookupAdapter, PassesAnswersOnAndWrapsFailuresAsStorageErrors) {
  read::testing::ReadWorld w;
  const auto id = read::testing::nid(1);
  w.add_table({read::testing::live(id, 1, {"A"}, read::testing::props({{"n", core::PropertyValue::i64(3)}}))});
  auto snap = w.snapshot();
  const auto three = core::RuntimeValue::integer(3);

  auto many = lookup_nodes_by_property(*snap, "A", "n", three);
  ASSERT_TRUE(many.has_value()) << many.error().display();
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->front().id, id);
  auto one = lookup_node_by_property(*snap, "A", "n", three);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  // The result has two layers, an error or an optional node, and both are checked before the id is
  // read.
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->id, id);

  // A deadline that passes inside the lookup stays a storage error.
  read::ScopedReadDeadline deadline(read::ReadClock::now());
  auto late_many = lookup_nodes_by_property(*w.snapshot(), "A", "n", three);
  ASSERT_FALSE(late_many.has_value());
  EXPECT_EQ(late_many.error().display(), "storage: read query exceeded its deadline");
  auto late_one = lookup_node_by_property(*w.snapshot(), "A", "n", three);
  ASSERT_FALSE(late_one.has_value());
  EXPECT_EQ(late_one.error(), ExecError(StorageError::timeout()));
}

}  // namespace
}  // namespace korvel::exec
