// ORDER BY, SKIP, LIMIT and the bounded top-k selection.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/exec/rows/walker_operators.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

// One query with the text its result must have. Rows are joined by " | " in result order and
// values carry their kind, so Integer(1) and Float(1.0) differ here although they tie as sort
// keys.
struct Case {
  const char* query;
  // A text that starts with "error:" is compared as a prefix of the outcome; other texts must
  // match in full.
  const char* rows;
};

// Ties keep their input order in both directions, and the page is cut after sorting. For i % 3
// over 0 to 9 the ascending order is 0, 3, 6, 9, 1, 4, 7, 2, 5, 8, so SKIP 2 LIMIT 3 gives 6, 9,
// 1. Descending reverses the groups but not their members: 2, 5, 8, 1, 4 and so on, which gives 8,
// 1, 4.
TEST(OrderByTest, OrdersPagesAndKeepsTies) {
  testing::WalkerWorld world;
  const Case cases[] = {
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x", "x=Integer(1) | x=Integer(3) | x=Null"},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", "x=Null | x=Integer(3) | x=Integer(1)"},
      {"UNWIND [2, 1.5, 1] AS x RETURN x ORDER BY x", "x=Integer(1) | x=Float(1.5) | x=Integer(2)"},
      {"UNWIND ['abc', 'a', 'B', 'ab'] AS x RETURN x ORDER BY x",
       "x=String(\"B\") | x=String(\"a\") | x=String(\"ab\") | x=String(\"abc\")"},
      {"UNWIND [true, false] AS x RETURN x ORDER BY x", "x=Bool(false) | x=Bool(true)"},
      // NaN after every other number, null after everything; kinds in one fixed order.
      {"UNWIND [2, null, $nan, 1] AS x RETURN x ORDER BY x", "x=Integer(1) | x=Integer(2) | x=Float(NaN) | x=Null"},
      {"UNWIND ['a', 2, true, 1, 'b'] AS x RETURN x ORDER BY x",
       "x=String(\"a\") | x=String(\"b\") | x=Bool(true) | x=Integer(1) | x=Integer(2)"},
      {"UNWIND [1, 'a', [1], {k: 1}, null, true] AS x RETURN x ORDER BY x DESC",
       "x=Null | x=Integer(1) | x=Bool(true) | x=String(\"a\") | x=List([Integer(1)]) | x=Map({\"k\": Integer(1)})"},
      // Lists element by element, a prefix first.
      {"UNWIND [[null, 1], [1, null], [1, 'a'], [1], ['a', 1], ['a'], []] AS x RETURN x ORDER BY x",
       "x=List([]) | x=List([String(\"a\")]) | x=List([String(\"a\"), Integer(1)]) | x=List([Integer(1)]) | "
       "x=List([Integer(1), String(\"a\")]) | x=List([Integer(1), Null]) | x=List([Null, Integer(1)])"},
      // Maps by their keys, then by their values; 1 and 1.0 tie and keep their input order.
      {"UNWIND [{b: 1}, {a: 2}, {a: 1, b: 0}, {a: 1.0}, {a: 1}] AS x RETURN x ORDER BY x",
       "x=Map({\"a\": Float(1.0)}) | x=Map({\"a\": Integer(1)}) | x=Map({\"a\": Integer(2)}) | "
       "x=Map({\"a\": Integer(1), \"b\": Integer(0)}) | x=Map({\"b\": Integer(1)})"},
      {"UNWIND [{x: 1, t: 'a'}, {x: 1, t: 'b'}, {x: 1, t: 'c'}] AS r RETURN r.t AS t ORDER BY r.x LIMIT 2",
       "t=String(\"a\") | t=String(\"b\")"},
      {"UNWIND [{a: 1, b: 1}, {a: 1, b: 2}, {a: 0, b: 5}] AS r RETURN r.a AS a, r.b AS b ORDER BY a, b DESC",
       "a=Integer(0) b=Integer(5) | a=Integer(1) b=Integer(2) | a=Integer(1) b=Integer(1)"},
      {"UNWIND [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] AS i RETURN i ORDER BY i % 3 SKIP 2 LIMIT 3", "i=Integer(6) | i=Integer(9) | i=Integer(1)"},
      {"UNWIND [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] AS i RETURN i ORDER BY i % 3 SKIP 2 LIMIT 30",
       "i=Integer(6) | i=Integer(9) | i=Integer(1) | i=Integer(4) | i=Integer(7) | i=Integer(2) | i=Integer(5) | "
       "i=Integer(8)"},
      {"UNWIND [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] AS i RETURN i ORDER BY i % 3 DESC SKIP 2 LIMIT 3", "i=Integer(8) | i=Integer(1) | i=Integer(4)"},
      {"UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP 2", ""},
      {"UNWIND [1, 2] AS x RETURN x SKIP 5", ""},
      // LIMIT 0 selects nothing and evaluates no key; with a limit a failing key fails the query
      // even on a row the limit would cut.
      {"UNWIND ['a', 1] AS x RETURN x ORDER BY x * 2 LIMIT 0", ""},
      {"UNWIND [1, 'a'] AS x RETURN x ORDER BY x * 2 LIMIT 1", "error: EvalError: cannot apply `*` between STRING and INTEGER"},
  };
  // One map serves all the queries; NaN has to come in through it, as $nan.
  const Params params{{"nan", core::RuntimeValue::floating(std::nan(""))}};
  for (const Case& c : cases) {
    const std::string got = world.run(c.query, params);
    if (std::string_view(c.rows).starts_with("error:")) {
      EXPECT_TRUE(got.starts_with(c.rows)) << c.query << "\n" << got;
    } else {
      EXPECT_EQ(got, c.rows) << c.query;
    }
  }
}

// The bounded selection returns exactly the prefix of the stable full sort, for every k.
TEST(OrderByTest, TopKEqualsPrefixOfStableSort) {
  std::vector<core::Row> rows;
  // Three of the ten keys tie as numbers: the integer 3 twice and the float 3.0 once.
  const core::RuntimeValue keys[] = {core::RuntimeValue::integer(3), core::RuntimeValue::null(),
                                     core::RuntimeValue::floating(std::nan("")), core::RuntimeValue::floating(3.0),
                                     core::RuntimeValue::string("s"), core::RuntimeValue::integer(1),
                                     core::RuntimeValue::list({}), core::RuntimeValue::integer(3),
                                     core::RuntimeValue::boolean(false), core::RuntimeValue::integer(-7)};
  for (std::size_t i = 0; i < 40; ++i) {
    // 7 and 10 share no factor, so ten consecutive rows visit all ten keys: i = 0, 1, 2, 3 take
    // keys 0, 7, 4, 1. Forty rows thus hold four copies of each key, twelve of them tied at 3.
    // Column i records the input position.
    rows.push_back(core::Row{{"k", keys[(i * 7) % 10]}, {"i", core::RuntimeValue::integer(static_cast<std::int64_t>(i))}});
  }
  for (bool descending : {false, true}) {
    std::vector<plan::SortKey> sort_keys{{testing::expr_of("k"), descending}};
    auto full = sort_rows(rows, sort_keys, {});
    ASSERT_TRUE(full.has_value());
    // Runs from 0 to 40 inclusive, so the empty selection and the whole input are both compared.
    for (std::uint64_t k = 0; k <= rows.size(); ++k) {
      // The full sort has to return all 40 rows, or this range would run past its end.
      const RowList prefix(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(k));
      // Ascending, 20 rows sort before the threes, so k = 22 cuts inside that tie and must keep i
      // = 0 and i = 1, both Integer(3). Picking a later three would show in column i.
      EXPECT_EQ(testing::rows_text(top_k_rows(rows, sort_keys, {}, k)), testing::rows_text(prefix)) << k;
    }
  }
}

}  // namespace
}  // namespace korvel::exec
