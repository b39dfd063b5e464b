/*
 * Runs the `search` procedures: a vector search, a BM25 text search, and a hybrid that fuses both
 * rankings. A small table maps each name to its function, and the dispatcher calls that function,
 * then projects its cells onto the call's YIELD columns. Each function reads its options from one
 * map, runs its search legs against the snapshot and returns rows of two cells, node then score.
 * The hybrid reduces its legs to id and score pairs, fuses them, and only then reads the nodes it
 * still lacks and applies the filter.
 */
#include "korvel/procedures/search_procedures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "korvel/base/ascii_text.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/search/vector_leg.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/procedures/bm25_leg.h"
#include "korvel/procedures/filter_map.h"
#include "korvel/procedures/procedure_call.h"
#include "korvel/procedures/search_args.h"

namespace korvel::procedures {
namespace {

using core::RuntimeValue;
using exec::ExecResult;

constexpr std::uint64_t kDefaultK = 10;
// Each hybrid leg fetches this many times `k` unless told otherwise, so that fusion has candidates
// beyond the final rows: k = 10 gives 80 per leg.
constexpr std::uint64_t kLegFactor = 8;
constexpr std::uint64_t kFilteredSparseFactor = 512;
constexpr std::string_view kBm25Usage = "e.g. {label: 'Note', text_property: 'body', query: $q}";

// The cell order of all three procedures. search_bm25 and search_hybrid push their cells by hand
// in this order, so a change here must be made there too.
const std::vector<std::string>& output_columns() {
  static const std::vector<std::string> columns{"node", "score"};
  return columns;
}

// Shared by search.vector and the dense leg of search.hybrid. The request borrows the snapshot,
// filter and parameters by pointer; they belong to the caller and outlive the search, which is run
// before this returns.
ExecResult<std::vector<core::Row>> vector_leg(const read::Snapshot& snapshot, const std::string& label,
                                              std::string property, core::FloatVector query, std::uint64_t k,
                                              std::optional<std::uint64_t> ef, core::VectorMetric metric,
                                              const std::optional<cypher::Expr>& filter, const exec::Params& params) {
  exec::VectorLegRequest request;
  request.snapshot = &snapshot;
  request.label = label;
  request.property = std::move(property);
  request.query = RuntimeValue::vector(std::move(query));
  request.k = k;
  request.ef = ef;
  request.metric = metric;
  // Null stands for no filter.
  request.filter = filter ? &*filter : nullptr;
  request.params = &params;
  return exec::vector_leg_search(request);
}

ExecResult<std::vector<core::RuntimeList>> search_vector(const plan::CallProcedure& call,
                                                         const read::Snapshot& snapshot, const exec::Params& params) {
  KORVEL_ASSIGN_OR_RETURN(auto options, single_map_arg("search.vector", call.args_, params));
  KORVEL_ASSIGN_OR_RETURN(auto label, string_option(options, "label", "search.vector requires a `label` string"));
  KORVEL_ASSIGN_OR_RETURN(auto property,
                          string_option(options, "property", "search.vector requires a `property` string"));
  const RuntimeValue* query_value = option(options, "query");
  // A missing `query` and one that is no vector both end as an empty optional, so one message
  // covers the two cases.
  auto query = query_value ? vector_arg(*query_value) : std::nullopt;
  if (!query) return std::unexpected(make_arg_error("search.vector requires a `query` vector (list or vector())"));
  KORVEL_ASSIGN_OR_RETURN(auto k, non_negative_option(options, "k", kDefaultK,
                                                      "search.vector `k` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto ef, non_negative_option(options, "ef", std::nullopt,
                                                       "search.vector `ef` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto metric, parse_metric_arg(option(options, "metric")));
  KORVEL_ASSIGN_OR_RETURN(auto filter, parse_filter_map(option(options, "filter")));
  // `*k` holds a value because its fallback is kDefaultK. `ef` has no fallback and is passed on as
  // an optional, empty when the call did not set it. The filter goes to the leg with the request
  // instead of being applied to the rows afterwards.
  KORVEL_ASSIGN_OR_RETURN(auto rows,
                          vector_leg(snapshot, label, std::move(property), std::move(*query), *k, ef, metric, filter,
                                     params));
  return node_score_cells(std::move(rows));
}

ExecResult<std::vector<core::RuntimeList>> search_bm25(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                                       const exec::Params& params) {
  // The argument checks are written out here, not left to single_map_arg, so that both messages
  // can end with the usage example.
  if (call.args_.size() != 1)
    return std::unexpected(make_arg_error(fmt::format("search.bm25 requires one map argument, {}", kBm25Usage)));
  auto value = exec::evaluate(call.args_[0], core::Row{}, params);
  if (!value) return std::unexpected(exec::ExecError(std::move(value).error()));
  // Points into `value`, which must therefore stay alive while the options are read.
  const auto* options = value->get_if<core::RuntimeMap>();
  if (!options)
    return std::unexpected(make_arg_error(fmt::format("search.bm25 expects a single map argument, {}", kBm25Usage)));
  KORVEL_ASSIGN_OR_RETURN(auto label, string_option(*options, "label", "search.bm25 requires a `label` string"));
  KORVEL_ASSIGN_OR_RETURN(auto query, string_option(*options, "query", "search.bm25 requires a `query` string"));
  KORVEL_ASSIGN_OR_RETURN(
      auto properties,
      parse_text_properties(*options, "search.bm25",
                            "search.bm25 requires `text_property` (string) or `text_properties` (list)"));
  // Unlike the other two procedures there is no default: without `k` the ranking receives an empty
  // limit, not 10.
  KORVEL_ASSIGN_OR_RETURN(auto k, non_negative_option(*options, "k", std::nullopt,
                                                      "search.bm25 `k` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto hits, bm25_leg_rank(snapshot, label, std::move(properties), query, k));
  // Read by where the ranking found them: no id is searched for again.
  KORVEL_ASSIGN_OR_RETURN(auto nodes, bm25_hit_nodes(snapshot, hits));
  std::vector<core::RuntimeList> out;
  out.reserve(hits.size());
  // Nodes and hits are paired by position, so this relies on bm25_hit_nodes returning one node per
  // hit in the order of the hits.
  for (std::size_t i = 0; i < hits.size(); ++i)
    out.push_back(
        {RuntimeValue::node(exec::node_value_from_view(std::move(nodes[i]))), RuntimeValue::floating(hits[i].score)});
  return out;
}

// A number (an integer taken as a float) under `key`, `fallback` when absent.
ExecResult<double> hybrid_number(const core::RuntimeMap& options, std::string_view key, double fallback) {
  const RuntimeValue* value = option(options, key);
  if (!value) return fallback;
  // `rrf_k: 60` and `rrf_k: 60.0` are therefore the same setting.
  if (const auto* n = value->get_if<std::int64_t>()) return static_cast<double>(*n);
  if (const auto* f = value->get_if<double>()) return *f;
  return std::unexpected(make_arg_error(fmt::format("search.hybrid `{}` must be a number", key)));
}

// All numeric options are checked before either leg runs. A leg takes part only when its keys are
// present; the other then stays an empty list in the fusion. The result has at most `k` rows, in
// fused order.
ExecResult<std::vector<core::RuntimeList>> search_hybrid(const plan::CallProcedure& call,
                                                         const read::Snapshot& snapshot, const exec::Params& params) {
  KORVEL_ASSIGN_OR_RETURN(auto options, single_map_arg("search.hybrid", call.args_, params));
  KORVEL_ASSIGN_OR_RETURN(auto label, string_option(options, "label", "search.hybrid requires a `label` string"));
  KORVEL_ASSIGN_OR_RETURN(auto k_opt, non_negative_option(options, "k", kDefaultK,
                                                          "search.hybrid `k` must be a non-negative integer"));
  const std::uint64_t k = *k_opt;
  KORVEL_ASSIGN_OR_RETURN(auto ef, non_negative_option(options, "ef", std::nullopt,
                                                       "search.hybrid `ef` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto metric, parse_metric_arg(option(options, "metric")));
  KORVEL_ASSIGN_OR_RETURN(auto filter, parse_filter_map(option(options, "filter")));
  const RuntimeValue* fusion_value = option(options, "fusion");
  const std::string* fusion_text = fusion_value ? fusion_value->get_if<std::string>() : nullptr;
  const std::string fusion = fusion_text ? *fusion_text : std::string("rrf");
  KORVEL_ASSIGN_OR_RETURN(const double rrf_k, hybrid_number(options, "rrf_k", 60.0));
  if (rrf_k <= 0.0) return std::unexpected(make_arg_error("search.hybrid `rrf_k` must be > 0"));
  KORVEL_ASSIGN_OR_RETURN(const double alpha, hybrid_number(options, "alpha", 0.5));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(alpha >= 0.0 && alpha <= 1.0)) return std::unexpected(make_arg_error("search.hybrid `alpha` must be in [0, 1]"));
  // Saturates, so a very large `k` asks for the maximum instead of wrapping to a small leg.
  const std::uint64_t leg_default = saturating_mul(kLegFactor, k);
  KORVEL_ASSIGN_OR_RETURN(auto k_dense, non_negative_option(options, "k_dense", leg_default,
                                                            "search.hybrid `k_dense` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto k_sparse, non_negative_option(options, "k_sparse", leg_default,
                                                             "search.hybrid `k_sparse` must be a non-negative integer"));

  const bool has_query_vector = option(options, "query_vector") != nullptr;
  const bool has_vector_property = option(options, "vector_property") != nullptr;
  // The two keys only work as a pair, and one without the other is an error even if a text query
  // is given. Presence is what counts here; the values are checked when the leg runs.
  if (has_query_vector != has_vector_property)
    return std::unexpected(make_arg_error("search.hybrid dense leg needs both `query_vector` and `vector_property`"));
  const bool dense_requested = has_query_vector;
  const bool sparse_requested = option(options, "query_text") != nullptr;
  if (!dense_requested && !sparse_requested)
    return std::unexpected(make_arg_error(
        "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg (query_text + "
        "text_property/properties)"));

  // The nodes the legs already hold, so that the fused list reads only what neither leg read.
  std::unordered_map<core::NodeId, core::NodeValue> dense_nodes;
  // The whole hit is kept, not just its score, because bm25_hit_nodes needs it to read the node
  // later.
  std::unordered_map<core::NodeId, Bm25Hit> sparse_hits;
  ScoredIds dense;
  if (dense_requested) {
    // The lookup cannot be null here, since the dense leg is requested only when this key is
    // present.
    auto query = vector_arg(*option(options, "query_vector"));
    if (!query) return std::unexpected(make_arg_error("search.hybrid `query_vector` must be a list or vector()"));
    KORVEL_ASSIGN_OR_RETURN(auto property, string_option(options, "vector_property",
                                                         "search.hybrid `vector_property` must be a string"));
    KORVEL_ASSIGN_OR_RETURN(auto rows, vector_leg(snapshot, label, std::move(property), std::move(*query), *k_dense,
                                                  ef, metric, filter, params));
    dense = scored_ids_from_rows(rows);
    for (auto& row : rows) {
      const auto node = row.find("node");
      if (node == row.end()) continue;
      // Every id that scored_ids_from_rows takes from these rows also gets its node stored here.
      // The reading step below depends on that: a fused id without a stored node must have come
      // from the sparse leg.
      if (const core::NodeValue* n = node->second.node_if()) dense_nodes.try_emplace(n->id_, *n);
    }
  }
  ScoredIds sparse;
  if (sparse_requested) {
    KORVEL_ASSIGN_OR_RETURN(auto text, string_option(options, "query_text", "search.hybrid `query_text` must be a string"));
    KORVEL_ASSIGN_OR_RETURN(auto properties,
                            parse_text_properties(options, "search.hybrid",
                                                  "search.hybrid sparse leg requires `text_property` or `text_properties`"));
    // The filter runs only after fusion, so a filtered call fetches more sparse candidates.
    std::uint64_t limit = *k_sparse;
    // With k = 10 and the default leg of 80, a filter raises the limit to 512 x 10 = 5,120. A
    // larger `k_sparse` given by the caller is kept.
    if (filter) limit = std::max(limit, saturating_mul(kFilteredSparseFactor, k));
    KORVEL_ASSIGN_OR_RETURN(auto hits, bm25_leg_rank(snapshot, label, std::move(properties), text, limit));
    sparse.reserve(hits.size());
    for (auto& hit : hits) {
      // The id and score are copied out before the next line moves the hit into the map.
      sparse.emplace_back(hit.id, hit.score);
      sparse_hits.emplace(hit.id, std::move(hit));
    }
  }

  const std::string method = base::ascii_lower(fusion);
  ScoredIds fused;
  if (method == "rrf") {
    fused = fuse_rrf(dense, sparse, rrf_k);
  } else if (method == "linear") {
    // `alpha` weights the dense leg and the remainder the sparse one: 0.7 gives 0.7 and 0.3.
    fused = fuse_linear(dense, sparse, {alpha, 1.0 - alpha});
  } else {
    return std::unexpected(make_arg_error(fmt::format("unknown fusion `{}` (rrf|linear)", method)));
  }

  // The fused entries are read a batch at a time, each batch as large as the rows still missing,
  // so an unfiltered call reads no node it does not return.
  std::vector<core::RuntimeList> out;
  // Bounded by the fused list, so a huge `k` does not reserve memory for rows that cannot exist.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, fused.size())));
  std::size_t next = 0;
  // Ends when `k` rows are kept or the fused list runs out. With k = 0 the body never runs and the
  // result is empty.
  while (out.size() < k && next < fused.size()) {
    // Example with k = 10 and 30 fused entries: the first batch is entries 0 to 9. If the filter
    // keeps 6 of them, 4 rows are missing and the next batch is entries 10 to 13. Without a filter
    // the first batch is enough.
    const std::size_t batch_end =
        next + static_cast<std::size_t>(std::min<std::uint64_t>(k - out.size(), fused.size() - next));
    std::vector<Bm25Hit> to_read;
    for (std::size_t i = next; i < batch_end; ++i)
      if (!dense_nodes.contains(fused[i].first)) to_read.push_back(sparse_hits.at(fused[i].first));
    KORVEL_TRY(exec::check_deadline());
    KORVEL_ASSIGN_OR_RETURN(auto read, bm25_hit_nodes(snapshot, to_read));
    // Position in `read`, advanced only for entries the dense leg does not hold. Both loops make
    // the same test in the same order, which keeps them aligned: for A (held), B, C (held), D, the
    // nodes read are B and D, and they are taken at 0 and 1.
    std::size_t read_at = 0;
    for (; next < batch_end; ++next) {
      const auto& [id, score] = fused[next];
      // Checked for each entry as well as for each batch, because evaluating the filter on many
      // entries can take long by itself.
      KORVEL_TRY(exec::check_deadline());
      RuntimeValue node;
      if (auto held = dense_nodes.find(id); held != dense_nodes.end())
        node = RuntimeValue::node(held->second);
      else
        node = RuntimeValue::node(exec::node_value_from_view(std::move(read[read_at++])));
      if (filter) {
        // The filter sees two bindings, `node` and the fused `score`, not the score of either leg.
        // The node is copied into the row because the original is still needed for the output.
        core::Row row{{"node", node}, {"score", RuntimeValue::floating(score)}};
        auto keep = exec::evaluate(*filter, row, params);
        if (!keep) return std::unexpected(exec::ExecError(std::move(keep).error()));
        const bool* flag = keep->get_if<bool>();
        // Only a true boolean keeps the entry; false, null and other types drop it. The loop still
        // moves past it, so it is not looked at again.
        if (!flag || !*flag) continue;
      }
      out.push_back({std::move(node), RuntimeValue::floating(score)});
    }
  }
  return out;
}

using SearchProcedure = ExecResult<std::vector<core::RuntimeList>> (*)(const plan::CallProcedure&,
                                                                        const read::Snapshot&, const exec::Params&);
// One entry of the dispatch table: the name after `search.` and the function that runs it.
struct NamedSearchProcedure {
  std::string_view name;
  SearchProcedure run;
};
// Both the listed names and the dispatch come from this table, so a new entry is published and
// callable together. The supported names in the error text of run_search_procedure are written out
// separately and need the same change.
constexpr NamedSearchProcedure kSearchProcedures[] = {
    {"vector", search_vector},
    {"bm25", search_bm25},
    {"hybrid", search_hybrid},
};

}  // namespace

// The views refer to string literals, so they stay valid after the returned vector is gone.
std::vector<std::string_view> search_procedure_names() {
  std::vector<std::string_view> names;
  for (const auto& procedure : kSearchProcedures) names.push_back(procedure.name);
  return names;
}

// Puts each row's values into the order of output_columns, with null for a missing column so that
// every row has the same number of cells. The rows are taken by value, which lets the cells be
// moved out.
std::vector<core::RuntimeList> node_score_cells(std::vector<core::Row> rows) {
  std::vector<core::RuntimeList> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    core::RuntimeList cells;
    for (const auto& column : output_columns()) {
      auto it = row.find(column);
      cells.push_back(it == row.end() ? RuntimeValue::null() : std::move(it->second));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// Keeps the order of the rows and skips those without a node or a numeric score, so the result can
// be shorter than the input. Integer scores are widened to double.
ScoredIds scored_ids_from_rows(const std::vector<core::Row>& rows) {
  ScoredIds out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const auto node = row.find("node");
    const auto score = row.find("score");
    if (node == row.end() || score == row.end()) continue;
    const core::NodeValue* n = node->second.node_if();
    if (!n) continue;
    if (const auto* i = score->second.get_if<std::int64_t>()) {
      out.emplace_back(n->id_, static_cast<double>(*i));
    } else if (const auto* f = score->second.get_if<double>()) {
      out.emplace_back(n->id_, *f);
    }
  }
  return out;
}

ExecResult<std::vector<core::Row>> run_search_procedure(const plan::CallProcedure& call,
                                                        const read::Snapshot& snapshot, const exec::Params& params) {
  const std::string& name = call.name_;
  // The match is exact, so `search.Vector` is unknown.
  const auto* procedure = std::find_if(std::begin(kSearchProcedures), std::end(kSearchProcedures),
                                       [&](const NamedSearchProcedure& p) { return p.name == name; });
  if (procedure == std::end(kSearchProcedures))
    return std::unexpected(make_arg_error(fmt::format(
        "unknown procedure `search.{}` (supported: search.bm25, search.vector, search.hybrid)", name)));
  ExecResult<std::vector<core::RuntimeList>> rows = procedure->run(call, snapshot, params);
  if (!rows) return std::unexpected(std::move(rows).error());
  // Reached only on success; the cells must line up with output_columns, as the YIELD items are
  // resolved against those names.
  return project_yield_columns("search." + name, output_columns(), std::move(*rows), call.yields_);
}

}  // namespace korvel::procedures
