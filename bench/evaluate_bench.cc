// Expression evaluation over 10,000,000 rows: the filter `n.age > 30 AND n.name STARTS WITH 'A'`
// evaluated once per row, where n is a node with a few properties, next to a hand-written C++ test
// of the same condition on the same values (the floor).
//
// The rows are a pool of 100,000 distinct rows walked round-robin, so the measure is evaluation,
// not memory: 10,000,000 rows of nodes would not fit the machine's share.
//
//   evaluate_bench [row count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "korvel/cypher/parser.h"
#include "korvel/exec/expressions/evaluate.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<core::Row> make_rows(std::size_t count) {
  std::mt19937_64 rng(7);
  std::vector<core::Row> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string name(1, static_cast<char>('A' + rng() % 26));
    for (int k = 0; k < 7; ++k) name += static_cast<char>('a' + rng() % 26);
    core::RuntimeMap props;
    props["age"] = core::RuntimeValue::integer(static_cast<std::int64_t>(rng() % 90));
    props["name"] = core::RuntimeValue::string(name);
    props["email"] = core::RuntimeValue::string(name + "@example.org");
    props["score"] = core::RuntimeValue::floating(static_cast<double>(rng() % 1000) / 10);
    core::Row row;
    row["n"] = core::RuntimeValue::node({core::NodeId::from_bytes(bytes), {"Person"}, std::move(props)});
    row["i"] = core::RuntimeValue::integer(static_cast<std::int64_t>(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::vector<core::Row> pool = make_rows(100'000);
  auto statement = cypher::parse_query("RETURN n.age > 30 AND n.name STARTS WITH 'A'");
  if (!statement) return 1;
  const cypher::Expr& filter = statement->first.clauses.at(0).as<cypher::Clause::Return>().projection.items.at(0).expr;
  const exec::Params params;

  std::size_t matched = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    auto value = exec::evaluate(filter, pool[i % pool.size()], params);
    if (!value) return 2;
    const bool* b = value->get_if<bool>();
    matched += (b != nullptr && *b) ? 1 : 0;
  }
  const double evaluate_secs = secs(Clock::now() - start);

  std::size_t floor_matched = 0;
  const auto floor_start = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    const core::NodeValue* node = pool[i % pool.size()].find("n")->second.node_if();
    const auto& age = node->properties_.find("age")->second;
    const auto& name = node->properties_.find("name")->second;
    floor_matched += (*age.get_if<std::int64_t>() > 30 && name.get_if<std::string>()->starts_with('A')) ? 1 : 0;
  }
  const double floor_secs = secs(Clock::now() - floor_start);

  std::printf("rows %zu, matched %zu (floor %zu)\n", total, matched, floor_matched);
  std::printf("evaluate      %8.3f s  %12.0f rows/s\n", evaluate_secs, total / evaluate_secs);
  std::printf("hand-written  %8.3f s  %12.0f rows/s\n", floor_secs, total / floor_secs);
  std::printf("ratio evaluate / hand-written: %.1fx\n", evaluate_secs / floor_secs);
  return matched == floor_matched ? 0 : 3;
}
