// Parse throughput of the Cypher front end (queries/s and bytes/s) over a corpus of a few hundred
// queries: the hand-written corpus plus queries composed from pattern, predicate and projection
// templates. Run by hand:
//   build/<dir>/bench/cypher_parse_bench [--benchmark_min_time=2]
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvel/cypher/lexer.h"
#include "korvel/cypher/parser.h"

namespace {

// Joins the lines of the corpus file with every combination of the three template lists: 6
// patterns x 6 predicates x 8 projections make 288 composed queries.
std::vector<std::string> build_corpus() {
  std::vector<std::string> queries;
  std::ifstream in(KORVEL_SOURCE_DIR "/tests/fuzz/cypher_corpus.txt");
  for (std::string line; std::getline(in, line);) {
    // Each non-empty line is taken as one whole query, so a query in the file can't span lines.
    if (!line.empty()) queries.push_back(line);
  }
  const char* patterns[] = {
      "(n:Person)",
      "(a:Person {name: $name})-[:KNOWS]->(b:Person)",
      "(a)-[r:RATED|REVIEWED]->(m:Movie)<-[:ACTED_IN]-(actor:Actor)",
      "p = shortestPath((a:City {name: 'Oslo'})-[:ROAD*..8]-(b:City))",
      "(c:Company)<-[:WORKS_AT*1..3]-(e:Employee), (e)-[:LIVES_IN]->(city)",
      "(n:Doc:Published {lang: 'en', year: 2024})",
  };
  // The empty entry yields queries without a WHERE clause. The other predicates and all
  // projections start with a space, because the pieces are joined without a separator.
  const char* predicates[] = {
      "",
      " WHERE n.age > 30 AND n.name STARTS WITH 'A'",
      " WHERE a.score IN [1, 2, 3, 5, 8] OR NOT exists((a)-[:BLOCKED]->())",
      " WHERE all(x IN a.tags WHERE x <> 'spam') AND a.created >= $since",
      " WHERE CASE WHEN a.kind = 'x' THEN a.v * 2 ELSE a.v END > 10 XOR a.flag IS NULL",
      " WHERE EXISTS { MATCH (a)-[:OWNS]->(o) WHERE o.value > 1e6 }",
  };
  const char* projections[] = {
      " RETURN n",
      " RETURN DISTINCT a.name AS name ORDER BY name LIMIT 25",
      " RETURN count(*) AS c, collect(DISTINCT b.name) AS names",
      " WITH a, count(*) AS degree WHERE degree > 2 RETURN a, degree ORDER BY degree DESC",
      " RETURN [x IN range(0, 10) WHERE x % 2 = 0 | x ^ 2] AS squares, {k: a.k, v: [1, 'two', 3.0]}",
      " RETURN [(a)-[:KNOWS]->(f) | f.name][0..5] AS friends SKIP $skip LIMIT $limit",
      " SET a.seen = coalesce(a.seen, 0) + 1, a:Visited RETURN a",
      " UNWIND a.items AS item MERGE (i:Item {id: item.id}) ON CREATE SET i.n = 1 ON MATCH SET i.n = i.n + 1",
  };
  for (const char* pattern : patterns) {
    for (const char* predicate : predicates) {
      for (const char* projection : projections) {
        // Combinations may use variables their pattern doesn't bind, such as a.score after
        // (n:Person). The queries are only lexed and parsed here, never run.
        queries.push_back(std::string("MATCH ") + pattern + predicate + projection);
      }
    }
  }
  return queries;
}

// Built on the first call and then shared by both benchmarks, so the file is read once per
// process.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> queries = build_corpus();
  return queries;
}

std::size_t corpus_bytes() {
  std::size_t bytes = 0;
  for (const std::string& q : corpus()) bytes += q.size();
  return bytes;
}

template <class F>
void run_over_corpus(benchmark::State& state, F&& work) {
  // Fetched before the timed loop, which keeps building the corpus out of the measurement.
  const auto& queries = corpus();
  // One iteration is a pass over the whole corpus, so the reported time per iteration is not that
  // of a single query.
  for (auto _ : state) {
    for (const std::string& q : queries) {
      auto result = work(q);
      // Marks the run as failed with this message; it doesn't leave the loop by itself.
      if (!result) state.SkipWithError("a corpus query failed");
      // Keeps the compiler from dropping work whose result is otherwise unused.
      benchmark::DoNotOptimize(result);
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  // kIsRate divides the total by the measured time: 10 passes over 300 queries in 2 s show as 1500
  // queries/s.
  state.counters["queries/s"] =
      benchmark::Counter(iterations * static_cast<double>(queries.size()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * static_cast<double>(corpus_bytes())));
  state.counters["corpus_queries"] = static_cast<double>(queries.size());
}

// Uses the same corpus and loop as BM_ParseCorpus, so the two rates can be compared directly.
void BM_LexCorpus(benchmark::State& state) {
  run_over_corpus(state, [](const std::string& q) { return korvel::cypher::lex_query(q); });
}
BENCHMARK(BM_LexCorpus);

void BM_ParseCorpus(benchmark::State& state) {
  run_over_corpus(state, [](const std::string& q) { return korvel::cypher::parse_query(q); });
}
BENCHMARK(BM_ParseCorpus);

}  // namespace

BENCHMARK_MAIN();
