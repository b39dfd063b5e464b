// FastRP: every node gets a sparse random vector drawn from a counter-based mix of its index and
// the seed (no shared generator), vectors are propagated over the undirected multigraph, each
// step normalised, and the embedding is the weighted sum of the steps. All vector arithmetic is
// single precision, a product then a sum (this library is built without fused multiply-add).
#include <cmath>
#include <cstdint>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr float kSqrt3 = 1.7320508F;
// About a millisecond of propagation between two looks at the deadline and the cancel flag.
constexpr std::uint64_t kWorkPerCheck = std::uint64_t{1} << 20;

std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

void normalise(float* x, std::uint64_t dim) {
  float sum = 0.0F;
  for (std::uint64_t j = 0; j < dim; ++j) sum = x[j] * x[j] + sum;
  if (!(sum > 0.0F)) return;
  const float norm = std::sqrt(sum);
  for (std::uint64_t j = 0; j < dim; ++j) x[j] = x[j] / norm;
}

void random_vector(std::uint64_t index, std::uint64_t seed, float* out, std::uint64_t dim) {
  const std::uint64_t state = mix(((index * kGolden) ^ seed) + kGolden);
  for (std::uint64_t j = 0; j < dim; ++j) {
    const double u = static_cast<double>(mix(state + kGolden + j) >> 11) * 0x1.0p-53;
    out[j] = u < 0.16666666666666666 ? kSqrt3 : u < 0.3333333333333333 ? -kSqrt3 : 0.0F;
  }
  normalise(out, dim);
}

// Every entry joins both ends; parallel edges repeat and a self loop lands twice on its node.
std::vector<std::vector<std::uint64_t>> multigraph_lists(const GraphProjection& graph) {
  const std::uint64_t n = graph.node_count();
  std::vector<std::vector<std::uint64_t>> lists(n);
  for (std::uint64_t s = 0; s < n; ++s)
    for (std::uint64_t t : graph.neighbours(s)) {
      lists[s].push_back(t);
      lists[t].push_back(s);
    }
  return lists;
}

// e = v * weight + e, component by component.
void accumulate(std::vector<float>& e, const float* v, float weight) {
  for (std::size_t j = 0; j < e.size(); ++j) e[j] = v[j] * weight + e[j];
}

}  // namespace

Result<std::vector<std::vector<float>>> fast_rp(const GraphProjection& graph, const FastRpParams& params) {
  const std::uint64_t n = graph.node_count();
  const std::uint64_t dim = params.dimension;
  if (n == 0) return std::vector<std::vector<float>>{};
  const auto lists = multigraph_lists(graph);
  // One step is a whole vector, wide or not: the deadline and the cancel flag are looked at by the
  // vector components handled since the last look.
  std::uint64_t work = 0;
  auto worked = [&]() -> Result<void> {
    work += dim;
    if (work < kWorkPerCheck) return {};
    work = 0;
    return check_deadline();
  };

  std::vector<float> previous(n * dim);
  for (std::uint64_t i = 0; i < n; ++i) {
    KORVEL_TRY(worked());
    random_vector(i, params.seed, previous.data() + i * dim, dim);
  }
  std::vector<std::vector<float>> embedding(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    KORVEL_TRY(worked());
    embedding[i].assign(dim, 0.0F);
  }
  const auto& weights = params.iteration_weights;
  // A NaN weight is not 0.0, so it is applied.
  if (!(weights[0] == 0.0F))
    for (std::uint64_t i = 0; i < n; ++i) {
      KORVEL_TRY(worked());
      accumulate(embedding[i], previous.data() + i * dim, weights[0]);
    }

  const double strength = static_cast<double>(params.normalization_strength);
  for (std::size_t t = 1; t < weights.size(); ++t) {
    KORVEL_TRY(check_deadline());
    std::vector<float> fresh(n * dim, 0.0F);
    for (std::uint64_t i = 0; i < n; ++i) {
      float* out = fresh.data() + i * dim;
      const double own = std::max(static_cast<double>(lists[i].size()), 1.0);
      for (std::uint64_t j : lists[i]) {
        KORVEL_TRY(worked());
        const double theirs = std::max(static_cast<double>(lists[j].size()), 1.0);
        const auto factor = static_cast<float>(std::pow(theirs, strength) / own);
        const float* in = previous.data() + j * dim;
        for (std::uint64_t c = 0; c < dim; ++c) out[c] = in[c] * factor + out[c];
      }
      normalise(out, dim);
    }
    if (!(weights[t] == 0.0F))
      for (std::uint64_t i = 0; i < n; ++i) {
        KORVEL_TRY(worked());
        accumulate(embedding[i], fresh.data() + i * dim, weights[t]);
      }
    previous = std::move(fresh);
  }
  return embedding;
}

}  // namespace korvel::algo
