#include "korvel/exec/vector_leg.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/vector_value.h"
#include "korvel/exec/walker_operators.h"

namespace korvel::exec {
namespace {

struct Candidate {
  std::int64_t order;  // the rank key under the IEEE total order, as a signed integer
  double score;
  std::size_t position;  // in the scan, which is ascending by node id
};

// Maps a double onto a signed integer whose order is the IEEE 754 total order of the doubles:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.order != b.order) return a.order < b.order;
  return a.position < b.position;
}

// Sums in index order, in doubles, starting at -0.0: the result does not depend on how the
// compiler might otherwise regroup the terms.
double score_of(core::VectorMetric metric, std::span<const float> x, std::span<const float> q, bool& skip) {
  const std::size_t n = x.size();
  switch (metric) {
    case core::VectorMetric::Dot: {
      double dot = -0.0;
      for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(q[i]) * static_cast<double>(x[i]);
      return dot;
    }
    case core::VectorMetric::Euclidean: {
      double sum = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(x[i]) - static_cast<double>(q[i]);
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case core::VectorMetric::Cosine:
      break;
  }
  double dot = -0.0;
  double nx = -0.0;
  double nq = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto xi = static_cast<double>(x[i]);
    const auto qi = static_cast<double>(q[i]);
    dot += qi * xi;
    nx += xi * xi;
    nq += qi * qi;
  }
  if (nx == 0.0 || nq == 0.0) {
    skip = true;
    return 0.0;
  }
  return dot / (std::sqrt(nx) * std::sqrt(nq));
}

// The stored vector of one node as floats: Vec is read in place, anything else is converted into
// `scratch`. Nothing for null; an evaluation error for a value that is no vector.
ExecResult<std::optional<std::span<const float>>> stored_vector(const core::PropertyValue& value,
                                                                core::FloatVector& scratch, cypher::Span span) {
  if (value.is_null()) return std::nullopt;
  if (const auto* floats = value.get_if<core::FloatVector>()) return std::span<const float>(*floats);
  if (const auto* codes = value.get_if<core::Int8Vector>()) {
    scratch.clear();
    for (const std::int8_t code : codes->codes_) scratch.push_back(static_cast<float>(code) * codes->scale_);
    return std::span<const float>(scratch);
  }
  auto converted = value_as_vector(core::property_value_to_runtime(value), "vector", span);
  if (!converted) return std::unexpected(ExecError(std::move(converted).error()));
  if (!*converted) return std::nullopt;
  scratch = std::move(**converted);
  return std::span<const float>(scratch);
}

}  // namespace

ExecResult<std::vector<core::Row>> vector_leg_search(const VectorLegRequest& request) {
  const read::Snapshot& snapshot = *request.snapshot;
  std::optional<std::string_view> label;
  if (request.label) label = *request.label;
  // The scan reads whole nodes: the rows carry them, and looking the winners up again would decode
  // their table row groups a second time.
  auto views = snapshot.scan_label(label, std::nullopt, {});
  if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));

  // A query that is no vector fails only once a stored vector is met.
  auto query = value_as_vector(request.query, "vector", request.span);
  std::vector<Candidate> candidates;
  core::FloatVector scratch;
  for (std::size_t i = 0; i < views->size(); ++i) {
    KORVEL_TRY(check_deadline());
    const core::PropertyMap& properties = (*views)[i].properties;
    const auto found = properties.find(request.property);
    if (found == properties.end()) continue;
    KORVEL_ASSIGN_OR_RETURN(auto stored, stored_vector(found->second, scratch, request.span));
    if (!stored) continue;
    if (!query) return std::unexpected(ExecError(query.error()));
    if (!*query) continue;
    const core::FloatVector& q = **query;
    if (stored->size() != q.size())
      return std::unexpected(ExecError(EvalError{
          fmt::format("vector dimension mismatch ({} vs {})", stored->size(), q.size()), request.span}));
    bool skip = false;
    const double score = score_of(request.metric, *stored, q, skip);
    if (skip) continue;
    const double key = request.metric == core::VectorMetric::Euclidean ? score : -score;
    candidates.push_back({total_order_key(key), score, i});
  }

  // Ranked a chunk at a time: with a small k only the head is ordered, and a filter that drops
  // candidates extends the ordered head by doubling chunks.
  const std::size_t n = candidates.size();
  const std::uint64_t k = request.k;
  std::vector<core::Row> rows;
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
  std::size_t sorted = 0;
  std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, std::max<std::size_t>(n, 1)));
  for (std::size_t i = 0; i < n && rows.size() < k; ++i) {
    if (i == sorted) {
      const std::size_t end = n - sorted <= chunk ? n : sorted + chunk;
      std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end), candidates.end(), ranks_before);
      sorted = end;
      chunk = chunk > n / 2 ? n : chunk * 2;
    }
    const Candidate& c = candidates[i];
    core::Row row;
    row.insert_or_assign(request.node_binding,
                         core::RuntimeValue::node(node_value_from_view(std::move((*views)[c.position]))));
    row.insert_or_assign(request.score_binding, core::RuntimeValue::floating(c.score));
    if (request.filter) {
      auto keep = evaluate(*request.filter, row, *request.params);
      if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
      const bool* flag = keep->get_if<bool>();
      if (!flag || !*flag) continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ExecResult<core::VectorIndexDescriptor> find_vector_index(const read::Snapshot& snapshot, std::string_view name) {
  for (const auto& index : snapshot.manifest().vector_indexes_)
    if (index.name_ == name) return index;
  return std::unexpected(ExecError(EvalError{fmt::format("no vector index named `{}`", name), cypher::Span{0, 0}}));
}

}  // namespace korvel::exec
