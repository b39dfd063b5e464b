/*
 * Turns the dynamically typed arguments of algorithm calls into typed parameters. Each parser
 * starts from the defaults, overrides them for the keys it finds in the map and stops at the first
 * bad value, so a caller gets either a complete result or an argument error. Keys that a parser
 * does not look up are ignored. The small converters at the top return nothing on a mismatch and
 * leave the message to the parser, which knows the procedure and the key.
 */
#include "korvel/algo/arguments.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvel/base/ascii_text.h"

namespace korvel::algo {
namespace {

// All or nothing: ["A", 1] gives nothing rather than ["A"], and an empty list counts as a mismatch
// too. Order and duplicates are kept.
std::optional<std::vector<std::string>> string_list_arg(const core::RuntimeValue& value) {
  const auto* list = value.get_if<core::RuntimeList>();
  if (!list || list->empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    const auto* s = item.get_if<std::string>();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// Integers are widened, so {damping: 1} works like 1.0; above 2^53 they may be rounded. Only the
// type is tested here, not the range.
std::optional<double> number_arg(const core::RuntimeValue& value) {
  if (const auto* f = value.get_if<double>()) return *f;
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// The returned std::unexpected converts to a Result of any value type, which lets all the parsers
// share it.
std::unexpected<AlgoError> fail(std::string message) { return std::unexpected(AlgoError::argument(std::move(message))); }

// A non-negative integer, or nothing for any other value.
std::optional<std::uint64_t> count_arg(const core::RuntimeValue& value) {
  const auto* i = value.get_if<std::int64_t>();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. A float
  // such as 3.0 is refused as well.
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

// No argument gives nullptr; more than one, or a non-map, fails with the procedure's own texts.
Result<const core::RuntimeMap*> optional_map(std::span<const core::RuntimeValue> arguments, std::string_view procedure,
                                             std::string_view example) {
  // A null pointer here is a success meaning "use the defaults", so callers must test the map
  // before reading it.
  if (arguments.empty()) return nullptr;
  if (arguments.size() > 1) return fail(fmt::format("algo.{} takes at most one (map) argument", procedure));
  const auto* map = arguments[0].get_if<core::RuntimeMap>();
  if (!map) return fail(fmt::format("algo.{} expects a single map argument, e.g. {}", procedure, example));
  // Points into the caller's arguments and is valid only as long as they are.
  return map;
}

}  // namespace

// A missing key and an empty list differ: the first leaves the option at its default, the second
// is an error.
Result<ProjectionOptions> parse_projection_options(const core::RuntimeMap& options) {
  ProjectionOptions out;
  if (auto it = options.find("labels"); it != options.end()) {
    out.labels = string_list_arg(it->second);
    if (!out.labels) return fail("algo projection `labels` must be a non-empty list of strings");
  }
  if (auto it = options.find("edge_types"); it != options.end()) {
    out.edge_types = string_list_arg(it->second);
    if (!out.edge_types) return fail("algo projection `edge_types` must be a non-empty list of strings");
  }
  if (auto it = options.find("direction"); it != options.end()) {
    const auto* text = it->second.get_if<std::string>();
    // Lowering makes the match case-insensitive, so 'Reverse' is accepted. A value that is not a
    // string leaves text null, fails every branch and ends in the same error as an unknown word.
    const std::string lowered = text ? base::ascii_lower(*text) : std::string();
    if (text && lowered == "natural")
      out.direction = Direction::Natural;
    else if (text && lowered == "reverse")
      out.direction = Direction::Reverse;
    else if (text && lowered == "undirected")
      out.direction = Direction::Undirected;
    else
      return fail("algo projection `direction` must be 'natural', 'reverse', or 'undirected'");
  }
  return out;
}

// Makes the same argument checks as optional_map, inline. No argument and an empty map both give
// the defaults.
Result<PageRankParams> parse_pagerank_args(std::span<const core::RuntimeValue> arguments) {
  PageRankParams params;
  if (arguments.empty()) return params;
  if (arguments.size() > 1) return fail("algo.pagerank takes at most one (map) argument");
  const auto* map = arguments[0].get_if<core::RuntimeMap>();
  if (!map) return fail("algo.pagerank expects a single map argument, e.g. {damping: 0.9}");
  if (auto it = map->find("damping"); it != map->end()) {
    auto value = number_arg(it->second);
    if (!value) return fail("algo.pagerank `damping` must be a number");
    params.damping = *value;
  }
  if (auto it = map->find("max_iterations"); it != map->end()) {
    const auto* count = it->second.get_if<std::int64_t>();
    // Zero is accepted.
    if (!count || *count < 0) return fail("algo.pagerank `max_iterations` must be a non-negative integer");
    params.max_iterations = static_cast<std::uint64_t>(*count);
  }
  if (auto it = map->find("tolerance"); it != map->end()) {
    auto value = number_arg(it->second);
    if (!value) return fail("algo.pagerank `tolerance` must be a number");
    params.tolerance = *value;
  }
  return params;
}

Result<ShortestPathParams> parse_shortest_path_args(std::span<const core::RuntimeValue> arguments) {
  // Unlike the other procedures this one has no usable default, so an empty call is an error. The
  // check also makes arguments[0] valid below.
  if (arguments.size() != 1)
    return fail("algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}");
  const auto* map = arguments[0].get_if<core::RuntimeMap>();
  if (!map) return fail("algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}");
  ShortestPathParams params;
  auto source = map->find("source");
  if (source == map->end()) return fail("algo.shortest_path requires a `source` (node-id string or node)");
  // A source may be id text, which has to parse, or a node value, whose id is taken directly.
  // Whether that node is in the projection is not checked here; the search then reaches nothing.
  if (const auto* text = source->second.get_if<std::string>()) {
    auto id = core::NodeId::parse(*text);
    if (!id) return fail(fmt::format("algo.shortest_path `source` is not a valid node id: {}", *text));
    params.source = *id;
  } else if (const auto* node = source->second.node_if()) {
    params.source = node->id_;
  } else {
    return fail("algo.shortest_path `source` must be a node-id string or a node");
  }
  if (auto it = map->find("weighted"); it != map->end()) {
    // Numbers are not read as truth values: {weighted: 1} is an error.
    const auto* flag = it->second.get_if<bool>();
    if (!flag) return fail("algo.shortest_path `weighted` must be a boolean");
    params.weighted = *flag;
  }
  return params;
}

Result<std::uint64_t> parse_label_propagation_args(std::span<const core::RuntimeValue> arguments) {
  // The macro hands an argument error straight back to the caller; past it, map is either null or
  // a real map.
  KORVEL_ASSIGN_OR_RETURN(const auto* map, optional_map(arguments, "label_propagation", "{max_iterations: 20}"));
  std::uint64_t max_iterations = 10;
  if (!map) return max_iterations;
  if (auto it = map->find("max_iterations"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.label_propagation `max_iterations` must be a non-negative integer");
    max_iterations = *count;
  }
  return max_iterations;
}

// max_levels and max_iterations are independent limits, and giving one leaves the other at its
// default.
Result<LouvainParams> parse_louvain_args(std::span<const core::RuntimeValue> arguments) {
  KORVEL_ASSIGN_OR_RETURN(const auto* map, optional_map(arguments, "louvain", "{max_levels: 5}"));
  LouvainParams params;
  if (!map) return params;
  if (auto it = map->find("max_levels"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.louvain `max_levels` must be a non-negative integer");
    params.max_levels = *count;
  }
  if (auto it = map->find("max_iterations"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.louvain `max_iterations` must be a non-negative integer");
    params.max_iterations = *count;
  }
  if (auto it = map->find("tolerance"); it != map->end()) {
    auto value = number_arg(it->second);
    if (!value) return fail("algo.louvain `tolerance` must be a number");
    params.tolerance = *value;
  }
  return params;
}

// The order of the blocks matters: `iterations` and `iteration_weights` both set the same vector,
// and the later block wins.
Result<FastRpParams> parse_fastrp_args(std::span<const core::RuntimeValue> arguments) {
  KORVEL_ASSIGN_OR_RETURN(const auto* map, optional_map(arguments, "fastRP", "{dimension: 256}"));
  FastRpParams params;
  if (!map) return params;
  if (auto it = map->find("dimension"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.fastRP `dimension` must be a non-negative integer");
    // Bounded because the result holds this many floats for each node.
    if (*count > kMaxFastRpDimension)
      return fail(fmt::format("algo.fastRP `dimension` must be at most {}", kMaxFastRpDimension));
    params.dimension = *count;
  }
  if (auto it = map->find("normalization_strength"); it != map->end()) {
    auto value = number_arg(it->second);
    if (!value) return fail("algo.fastRP `normalization_strength` must be a number");
    params.normalization_strength = static_cast<float>(*value);
  }
  if (auto it = map->find("seed"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.fastRP `seed` must be a non-negative integer");
    params.seed = *count;
  }
  if (auto it = map->find("iterations"); it != map->end()) {
    auto count = count_arg(it->second);
    if (!count) return fail("algo.fastRP `iterations` must be a non-negative integer");
    // Checked before the vector is sized from the count, so a huge number gives an error instead
    // of a huge allocation.
    if (*count > kMaxFastRpIterations)
      return fail(fmt::format("algo.fastRP `iterations` must be at most {}", kMaxFastRpIterations));
    // One weight more than the iterations, because index 0 belongs to the starting vectors, which
    // get no weight. For 3 this gives {0, 1, 1, 1}, the same as the default; for 0 it gives {0}.
    params.iteration_weights.assign(*count + 1, 1.0F);
    params.iteration_weights[0] = 0.0F;
  }
  if (auto it = map->find("iteration_weights"); it != map->end()) {
    const auto* list = it->second.get_if<core::RuntimeList>();
    if (!list) return fail("algo.fastRP `iteration_weights` must be a list of numbers");
    // Collected apart and moved in only once each item has converted. It replaces the weights made
    // from `iterations`: {iterations: 5, iteration_weights: [1, 0.5]} ends with two weights.
    std::vector<float> weights;
    weights.reserve(list->size());
    for (const auto& item : *list) {
      auto value = number_arg(item);
      if (!value) return fail("algo.fastRP `iteration_weights` must be a list of numbers");
      weights.push_back(static_cast<float>(*value));
    }
    if (weights.empty()) return fail("algo.fastRP `iteration_weights` must be non-empty");
    params.iteration_weights = std::move(weights);
  }
  // Zero passes the non-negative test above and is refused only here, so an error in another key
  // is reported first.
  if (params.dimension == 0) return fail("algo.fastRP `dimension` must be >= 1");
  return params;
}

}  // namespace korvel::algo
