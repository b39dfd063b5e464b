// Evaluating the single item of `RETURN <text>` against a small fixed row and parameter set.
#pragma once

#include <cmath>
#include <limits>
#include <string>

#include "korvel/cypher/parser.h"
#include "korvel/exec/expressions/evaluate.h"

namespace korvel::exec::testing {

inline core::NodeId node_id(std::string_view text) { return *core::NodeId::parse(text); }

inline const core::NodeId kAlice = node_id("00000000-0000-0000-0000-00000000000a");
inline const core::NodeId kBob = node_id("01234567-89ab-cdef-0123-456789abcdef");

// n: a Person node, r: a KNOWS relationship, m: a map, xs: a list, nothing: null.
inline core::Row fixture_row() {
  using RV = core::RuntimeValue;
  core::Row row;
  row["n"] = RV::node({kAlice, {"Person"}, {{"name", RV::string("Ann")}, {"age", RV::integer(41)}}});
  row["r"] = RV::rel({"KNOWS", kAlice, kBob, {{"since", RV::integer(2020)}}});
  row["m"] = RV::map({{"a", RV::map({{"b", RV::integer(1)}})}, {"s", RV::string("x")}});
  row["xs"] = RV::list({RV::integer(1), RV::integer(2), RV::integer(3)});
  row["nothing"] = RV::null();
  return row;
}

// $min, $max: the extreme integers; $nan; $s: a string; $key: the text name.
inline Params fixture_params() {
  using RV = core::RuntimeValue;
  Params params;
  params["min"] = RV::integer(std::numeric_limits<std::int64_t>::min());
  params["max"] = RV::integer(std::numeric_limits<std::int64_t>::max());
  params["nan"] = RV::floating(std::nan(""));
  params["s"] = RV::string("text");
  params["key"] = RV::string("name");
  return params;
}

// The debug form of the value, or "error: <message>" (with " at [a..b)" when `with_span`).
inline std::string eval_text(const std::string& text, const core::Row& row, const Params& params,
                             bool with_span = false) {
  auto statement = cypher::parse_query("RETURN " + text);
  if (!statement) return "parse error: " + statement.error().message;
  const auto& ret = statement->first.clauses.at(0).as<cypher::Clause::Return>();
  auto value = evaluate(ret.projection.items.at(0).expr, row, params);
  if (!value) {
    std::string out = "error: " + value.error().message_;
    if (with_span) {
      out += " at [" + std::to_string(value.error().span_.start - 7) + ".." +
             std::to_string(value.error().span_.end - 7) + ")";
    }
    return out;
  }
  return value->debug();
}

}  // namespace korvel::exec::testing
