// Dispatch of CALL by namespace and name, and the `algo` procedures.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "korvel/algo/algorithms.h"
#include "korvel/algo/arguments.h"
#include "korvel/algo/projection.h"
#include "korvel/algo/result_rows.h"
#include "korvel/exec/query_memory.h"
#include "korvel/procedures/allocation_guard.h"
#include "korvel/procedures/procedure_call.h"
#include "korvel/procedures/search_procedures.h"
#include "korvel/procedures/vector_index_query.h"

namespace korvel::procedures {
namespace {

// The names accepted after `algo.`, compared byte for byte, so `algo.WCC` is unknown. The same
// array feeds procedure_names, so an entry added here is advertised and callable at once, and
// needs its own branch in run_algorithm.
constexpr std::array<std::string_view, 12> kAlgoNames = {
    "wcc",         "scc",           "pagerank", "degree", "triangle_count", "label_propagation",
    "louvain",     "betweenness",   "shortest_path", "fastRP", "fastrp",   "fast_rp"};

bool is_algo_name(std::string_view name) {
  for (auto known : kAlgoNames)
    if (known == name) return true;
  return false;
}

// Moves a result of the algorithm layer into the executor's result type, turning its error into an
// ExecError on the way. The calls into `algo` that can fail are wrapped in it, so that the macros
// can return their errors from functions yielding ExecResult.
template <class T>
exec::ExecResult<T> lift(algo::Result<T> result) {
  if (!result) return std::unexpected(exec_error_from_algo(std::move(result).error()));
  return std::move(*result);
}

// The projection options of the call's map argument; any other argument shape leaves the
// defaults and is reported by the procedure's own check.
exec::ExecResult<algo::ProjectionOptions> projection_options(const plan::CallProcedure& call,
                                                             const exec::Params& params) {
  if (call.args_.size() != 1) return algo::ProjectionOptions{};
  // The argument is evaluated here for the projection's keys alone; run_algorithm evaluates or
  // checks it again for the procedure itself.
  KORVEL_ASSIGN_OR_RETURN(auto values, evaluate_single_argument(call.args_, params));
  const auto* map = values[0].get_if<core::RuntimeMap>();
  if (!map) return algo::ProjectionOptions{};
  return lift(algo::parse_projection_options(*map));
}

// What an algorithm holds beside its projection, charged before it runs, within a small factor:
// per node its scores, lists and result row, per edge its places in neighbour lists.
constexpr std::uint64_t kWorkingBytesPerNode = 256;
constexpr std::uint64_t kWorkingBytesPerEdge = 32;

// For 1,000 nodes and 5,000 edges this gives the projection's own bytes plus 256,000 for the nodes
// and 160,000 for the edges.
std::uint64_t working_bytes(const algo::GraphProjection& graph) {
  return graph.bytes() + graph.node_count() * kWorkingBytesPerNode + graph.edge_count() * kWorkingBytesPerEdge;
}

// fastRP's vectors: the previous and the fresh step, the sums, and the table's copy.
std::uint64_t embedding_bytes(const algo::GraphProjection& graph, const algo::FastRpParams& options) {
  constexpr std::uint64_t kCopies = 4;
  // The product is formed in 128 bits, since in 64 bits a large node count times the dimension
  // could wrap round to a small charge. For 1,000 nodes and dimension 128 it is 1,000 x 128 x 4 x
  // 4 = 2,048,000 bytes.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(graph.node_count()) * options.dimension * sizeof(float) * kCopies;
  // Past 64 bits the charge stays at the largest value instead of being cut to its low bits.
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Each branch reads its arguments, runs one algorithm over the projection and turns the outcome
// into a table, returning at the first failure. The name must already have passed is_algo_name.
// `working` belongs to the caller, so a charge added here lasts as long as the table is used, not
// just until this function returns.
exec::ExecResult<algo::AlgoTable> run_algorithm(const plan::CallProcedure& call, const algo::GraphProjection& graph,
                                               const exec::Params& params, exec::HeldMemory& working) {
  const std::string& name = call.name_;
  const std::string display = "algo." + name;
  if (name == "pagerank") {
    KORVEL_ASSIGN_OR_RETURN(auto values, evaluate_single_argument(call.args_, params));
    KORVEL_ASSIGN_OR_RETURN(auto options, lift(algo::parse_pagerank_args(values)));
    KORVEL_ASSIGN_OR_RETURN(auto scores, lift(algo::pagerank(graph, options)));
    return algo::pagerank_table(graph, std::move(scores));
  }
  if (name == "wcc" || name == "scc" || name == "degree" || name == "betweenness") {
    // Only failure matters here: nothing parsed is kept, because the algorithms in this branch
    // take the graph alone, and the graph was already built from the call's projection options.
    KORVEL_TRY(parse_projection_args(name, call.args_, params));
    if (name == "wcc") {
      KORVEL_ASSIGN_OR_RETURN(auto components, lift(algo::weakly_connected_components(graph)));
      return algo::component_table(graph, std::move(components));
    }
    if (name == "scc") {
      KORVEL_ASSIGN_OR_RETURN(auto components, lift(algo::strongly_connected_components(graph)));
      return algo::component_table(graph, std::move(components));
    }
    if (name == "degree") {
      KORVEL_ASSIGN_OR_RETURN(auto counts, lift(algo::degree_centrality(graph)));
      return algo::degree_table(graph, std::move(counts));
    }
    // Only betweenness gets this far, as the three other names of the branch have returned.
    KORVEL_ASSIGN_OR_RETURN(auto scores, lift(algo::betweenness_centrality(graph)));
    return algo::betweenness_table(graph, std::move(scores));
  }
  if (name == "triangle_count") {
    KORVEL_TRY(parse_projection_args(name, call.args_, params));
    KORVEL_ASSIGN_OR_RETURN(auto counts, lift(algo::triangle_count(graph)));
    return algo::triangle_table(graph, std::move(counts));
  }
  // The remaining names all take options from the one evaluated argument, so it is evaluated once
  // ahead of their branches.
  KORVEL_ASSIGN_OR_RETURN(auto values, evaluate_single_argument(call.args_, params));
  if (name == "shortest_path") {
    KORVEL_ASSIGN_OR_RETURN(auto options, lift(algo::parse_shortest_path_args(values)));
    // The test covers the whole projection, not just what the source can reach, and comes before
    // the search starts. With weighted:false the same graph is accepted.
    if (options.weighted && graph.has_negative_weight())
      return std::unexpected(
          make_arg_error("algo.shortest_path with weighted:true does not support negative edge weights"));
    KORVEL_ASSIGN_OR_RETURN(auto paths, lift(algo::shortest_paths(graph, options.source, options.weighted)));
    return algo::shortest_path_table(graph, std::move(paths));
  }
  if (name == "label_propagation") {
    KORVEL_ASSIGN_OR_RETURN(auto max_iterations, lift(algo::parse_label_propagation_args(values)));
    KORVEL_ASSIGN_OR_RETURN(auto communities, lift(algo::label_propagation(graph, max_iterations)));
    return algo::community_table(graph, std::move(communities));
  }
  if (name == "louvain") {
    KORVEL_ASSIGN_OR_RETURN(auto options, lift(algo::parse_louvain_args(values)));
    KORVEL_ASSIGN_OR_RETURN(auto communities, lift(algo::louvain(graph, options)));
    return algo::community_table(graph, std::move(communities));
  }
  // fastRP under each of its spellings, the only names left.
  KORVEL_ASSIGN_OR_RETURN(auto options, lift(algo::parse_fastrp_args(values)));
  // The size of the vectors depends on the dimension, known only once the options are parsed, so
  // working_bytes cannot include it. The charge has to come before fast_rp runs, so that a refusal
  // returns without starting the work.
  KORVEL_TRY(working.add(embedding_bytes(graph, options)));
  KORVEL_ASSIGN_OR_RETURN(auto embeddings, lift(algo::fast_rp(graph, options)));
  return algo::embedding_table(graph, std::move(embeddings));
}

// Runs the call's algorithm and hands its table to `use`, while the projection the table reads is held.
template <class F>
auto with_algo_table(const plan::CallProcedure& call, const read::Snapshot& snapshot, const exec::Params& params,
                     F&& use) -> decltype(use(std::declval<algo::AlgoTable>())) {
  // Every step below may end the call with an error in the result type of `use`, which is how one
  // body serves both the collected rows of run_algo and the void result of stream_algo.
  KORVEL_ASSIGN_OR_RETURN(auto options, projection_options(call, params));
  // The projection comes before the name check, so its failures win even for an unknown name.
  KORVEL_ASSIGN_OR_RETURN(auto shared, lift(algo::shared_projection(snapshot, options)));
  // A reference into what `shared` holds, so `shared` must stay in scope until `use` has returned.
  const algo::GraphProjection& graph = *shared;
  // This has to precede run_algorithm, whose last branch takes whatever name is left: without it
  // `algo.foo` would run as fastRP.
  if (!is_algo_name(call.name_))
    return std::unexpected(make_arg_error(fmt::format(
        "unknown procedure `algo.{}` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
        "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, "
        "algo.fastRP)",
        call.name_)));
  // The projection and the algorithm's working set count against the query's budget while the
  // table is in use.
  exec::HeldMemory working;
  // The charge is computed from the projection's node and edge counts, so it can only follow the
  // projection, but it still precedes the algorithm.
  KORVEL_TRY(working.add(working_bytes(graph)));
  KORVEL_ASSIGN_OR_RETURN(auto result, run_algorithm(call, graph, params, working));
  // `use` finishes before the locals are destroyed, so the consumer is done with the table while
  // both the charge and the projection are still held.
  return use(std::move(result));
}

// Gathers the yielded columns of the whole table into one set of rows. The allocation guard
// encloses the full path, from evaluating the argument to projecting the columns.
exec::ExecResult<Rows> run_algo(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                const exec::Params& params) {
  const std::string display = "algo." + call.name_;
  return guard_allocation(display, [&] {
    return with_algo_table(call, snapshot, params, [&](algo::AlgoTable table) {
      return project_yield_table(display, std::move(table), call.yields_);
    });
  });
}

// Takes the same path as run_algo but passes the table on in batches, so the yielded rows need not
// be gathered into one list first.
exec::ExecResult<void> stream_algo(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                   const exec::Params& params, const exec::RowBatchSink& sink) {
  const std::string display = "algo." + call.name_;
  return guard_allocation(display, [&] {
    return with_algo_table(call, snapshot, params, [&](algo::AlgoTable table) {
      return stream_yield_table(display, std::move(table), call.yields_, [&](const Rows& batch) {
        // The consumer's own refused allocations are the query's, as they would be over a list.
        return exec::guard_query_allocation([&] { return sink(batch); });
      });
    });
  });
}

}  // namespace

// Full names as a CALL writes them, grouped by namespace. The prefixes must match the namespaces
// that run_procedure compares against. fastRP contributes three entries, one for each spelling.
std::vector<std::string> procedure_names() {
  std::vector<std::string> names;
  for (auto name : kAlgoNames) names.push_back("algo." + std::string(name));
  for (auto name : search_procedure_names()) names.push_back("search." + std::string(name));
  for (auto name : vector_index_procedure_names()) names.push_back("db.index.vector." + std::string(name));
  return names;
}

// Only `algo` calls are streamed. For other namespaces run_procedure collects the rows first and
// the sink is called once with all of them, even when there are none; if the procedure fails, the
// sink is not called.
exec::ExecResult<void> stream_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                        const exec::Params& params, const exec::RowBatchSink& sink) {
  if (!call.namespace_ || *call.namespace_ == "algo") return stream_algo(call, snapshot, params, sink);
  KORVEL_ASSIGN_OR_RETURN(Rows rows, run_procedure(call, snapshot, params));
  return sink(rows);
}

// A call without a namespace counts as `algo`, so `CALL wcc` and `CALL algo.wcc` are the same.
// stream_procedure makes the same test, and the two must agree.
exec::ExecResult<Rows> run_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                     const exec::Params& params) {
  if (!call.namespace_ || *call.namespace_ == "algo") return run_algo(call, snapshot, params);
  const std::string& ns = *call.namespace_;
  if (ns == "search") return run_search_procedure(call, snapshot, params);
  if (ns == "db.index.vector") return run_vector_index_query(call, snapshot, params);
  return std::unexpected(make_arg_error(fmt::format(
      "unknown procedure namespace `{}` (supported: `algo`, `search`, `db.index.vector`)", ns)));
}

}  // namespace korvel::procedures
