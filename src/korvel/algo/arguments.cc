#include "korvel/algo/arguments.h"

#include <optional>
#include <string>

#include "korvel/base/ascii_text.h"

namespace korvel::algo {
namespace {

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

std::optional<double> number_arg(const core::RuntimeValue& value) {
  if (const auto* f = value.get_if<double>()) return *f;
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

std::unexpected<AlgoError> fail(std::string message) { return std::unexpected(AlgoError::argument(std::move(message))); }

}  // namespace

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

}  // namespace korvel::algo
