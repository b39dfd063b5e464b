// Aggregation through lowering and the read executor.
#include <gtest/gtest.h>

#include "walker_fixture.h"

namespace korvel::exec {
namespace {

struct Case {
  const char* query;
  const char* rows;
};

TEST(AggregateTest, FunctionsAndEdgeCases) {
  testing::WalkerWorld world;
  const Case cases[] = {
      {"UNWIND [] AS x RETURN count(*) AS c", "c=Integer(0)"},
      {"UNWIND [] AS x RETURN x, count(*) AS c", ""},
      {"UNWIND [] AS x RETURN sum(x) AS s, avg(x) AS a, min(x) AS mi, max(x) AS ma, collect(x) AS c",
       "a=Null c=List([]) ma=Null mi=Null s=Null"},
      {"UNWIND [null, null] AS x RETURN sum(x) AS s, count(x) AS c, count(*) AS n",
       "c=Integer(0) n=Integer(2) s=Null"},
      {"UNWIND [1, 2.5, 3] AS x RETURN sum(x) AS s", "s=Float(6.5)"},
      {"UNWIND [1, 2] AS x RETURN sum(x) AS s, avg(x) AS a", "a=Float(1.5) s=Integer(3)"},
      {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s", "error: EvalError: integer overflow at [48..49)"},
      {"UNWIND [-9223372036854775807, -1, -1] AS x RETURN sum(x) AS s", "error: EvalError: integer overflow at [54..55)"},
      // Integers add exactly: an intermediate total past the range does no harm.
      {"UNWIND [9223372036854775807, 1, -2] AS x RETURN sum(x) AS s, avg(x) AS a",
       "a=Float(3.0744573456182584e18) s=Integer(9223372036854775806)"},
      {"UNWIND [9223372036854775807, 9223372036854775807] AS x RETURN avg(x) AS a", "a=Float(9.223372036854776e18)"},
      {"UNWIND [-9223372036854775807, -9223372036854775807, -3] AS x RETURN avg(x) AS a",
       "a=Float(-6.148914691236517e18)"},
      {"UNWIND [1, 'a', true] AS x RETURN sum(x) AS s", "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND ['a'] AS x RETURN avg(x) AS s", "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND [1, 1, 2, null] AS x RETURN count(DISTINCT x) AS c", "c=Integer(2)"},
      {"UNWIND [1, 1, 2] AS x RETURN collect(DISTINCT x) AS c, sum(DISTINCT x) AS s",
       "c=List([Integer(1), Integer(2)]) s=Integer(3)"},
      {"UNWIND [1, 1.0] AS x RETURN min(x) AS mi, max(x) AS ma", "ma=Float(1.0) mi=Integer(1)"},
      // min and max follow the total order of values: strings before numbers, lists before both.
      {"UNWIND [3, 'a', 1] AS x RETURN min(x) AS mi, max(x) AS ma", "ma=Integer(3) mi=String(\"a\")"},
      {"UNWIND [1, 'a', [1, 2], 0.2] AS x RETURN min(x) AS mi, max(x) AS ma",
       "ma=Integer(1) mi=List([Integer(1), Integer(2)])"},
      {"UNWIND [[1, null], [1], [null, 1], [1, 'a']] AS x RETURN min(x) AS mi, max(x) AS ma",
       "ma=List([Null, Integer(1)]) mi=List([Integer(1)])"},
      {"UNWIND [true, false, 'z', 0.5] AS x RETURN min(x) AS mi, max(x) AS ma", "ma=Float(0.5) mi=String(\"z\")"},
      {"UNWIND [1, 1.0, 1] AS x RETURN x, count(*) AS c", "c=Integer(1) x=Float(1.0) | c=Integer(2) x=Integer(1)"},
      // Groups come in the byte order of their value keys: "I1;" before the null key "Z;".
      {"UNWIND [null, 1, null] AS x RETURN x, count(*) AS c", "c=Integer(1) x=Integer(1) | c=Integer(2) x=Null"},
      {"UNWIND [9, 10, 9] AS x RETURN x, count(*) AS c", "c=Integer(1) x=Integer(10) | c=Integer(2) x=Integer(9)"},
      {"UNWIND [{k: 'a', v: 1}, {k: 'b', v: 2}, {k: 'a', v: 3}] AS r RETURN r.k AS k, collect(r.v) AS vs",
       "k=String(\"a\") vs=List([Integer(1), Integer(3)]) | k=String(\"b\") vs=List([Integer(2)])"},
      {"UNWIND [1, 2] AS x RETURN x, sum(x / 0) AS s", "error: EvalError: integer division by zero at [33..38)"},
      // DISTINCT and grouping by value key: 1 and 1.0 differ, the zeros are one, a NaN keeps its bits,
      // lists compare element by element, a node by its id alone.
      {"UNWIND [1, 1.0, '1', null, -0.0, 0.0, 0.0 / 0.0, 0.0 / 0.0, [1], [1.0], [1], 1] AS x "
       "RETURN count(DISTINCT x) AS c, count(x) AS n",
       "c=Integer(7) n=Integer(11)"},
      {"UNWIND [[1, 2], [1], ['1', 2], [1, 2]] AS x RETURN x, count(*) AS c",
       "c=Integer(1) x=List([Integer(1)]) | c=Integer(2) x=List([Integer(1), Integer(2)]) | "
       "c=Integer(1) x=List([String(\"1\"), Integer(2)])"},
      {"UNWIND ['ab', 'a', 'ab', 'b'] AS x UNWIND [x, 'c'] AS y RETURN x + y AS k, count(*) AS c",
       // "S2:.." before "S3:..": shorter strings first.
       "c=Integer(1) k=String(\"aa\") | c=Integer(1) k=String(\"ac\") | c=Integer(1) k=String(\"bb\") | "
       "c=Integer(1) k=String(\"bc\") | c=Integer(2) k=String(\"abc\") | c=Integer(2) k=String(\"abab\")"},
      {"UNWIND [1, 2, 1, 2, 3] AS x RETURN x % 2 AS k, x AS v, count(*) AS c",
       "c=Integer(2) k=Integer(0) v=Integer(2) | c=Integer(2) k=Integer(1) v=Integer(1) | "
       "c=Integer(1) k=Integer(1) v=Integer(3)"},
      // Errors come as if every key were grouped first, then each group aggregated in output order:
      // a key's error before any aggregate's, the first group in key order (not in row order), and
      // within one aggregate an evaluation error (whatever its row) before a value sum cannot add.
      {"UNWIND [0, 1] AS x RETURN 1 / (x - 1) AS k, sum(1 / x) AS s",
       "error: EvalError: integer division by zero at [26..36)"},
      {"UNWIND [2, 1] AS x RETURN x, sum(CASE WHEN x = 2 THEN 'a' ELSE 1 / 0 END) AS s",
       "error: EvalError: integer division by zero at [63..68)"},
      {"UNWIND [2, 1] AS x RETURN x, sum(CASE WHEN x = 1 THEN 'a' ELSE 1 / 0 END) AS s",
       "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND [[1], 0] AS x RETURN sum(CASE WHEN x = 0 THEN 1 / x ELSE x END) AS s",
       "error: EvalError: integer division by zero at [53..58)"},
      {"UNWIND ['a', 9223372036854775807, 1] AS x RETURN count(*) AS c, sum(x) AS s, max(x) AS m",
       "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND [9223372036854775807, 1, 2.0] AS x RETURN sum(x) AS s, sum(DISTINCT x) AS d",
       "d=Float(9.223372036854776e18) s=Float(9.223372036854776e18)"},
  };
  for (const Case& c : cases) EXPECT_EQ(world.run(c.query), c.rows) << c.query;
}

}  // namespace
}  // namespace korvel::exec
