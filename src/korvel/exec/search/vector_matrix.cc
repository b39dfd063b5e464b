#include "korvel/exec/search/vector_matrix.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <cstring>

#include "korvel/exec/values/vector_value.h"

namespace korvel::exec {
namespace {

using D4 = double __attribute__((vector_size(32)));
using F8 = float __attribute__((vector_size(32)));

// Each lane adds its own terms in index order, from -0.0: the sums are those of a plain loop. Two
// groups go through the loop together, so four independent sums hide the latency of the adds.
template <bool kDifference>
[[gnu::always_inline]] inline void accumulate(const float* at, const D4& q, D4& lo, D4& hi) {
  F8 x;
  std::memcpy(&x, at, sizeof x);
  const D4 xl = __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3), D4);
  const D4 xh = __builtin_convertvector(__builtin_shufflevector(x, x, 4, 5, 6, 7), D4);
  if constexpr (kDifference) {
    const D4 dl = xl - q;
    const D4 dh = xh - q;
    lo += dl * dl;
    hi += dh * dh;
  } else {
    lo += q * xl;
    hi += q * xh;
  }
}

[[gnu::always_inline]] inline void store(const D4& lo, const D4& hi, double* out) {
  for (int lane = 0; lane < 4; ++lane) {
    out[lane] = lo[lane];
    out[4 + lane] = hi[lane];
  }
}

template <bool kDifference>
[[gnu::always_inline]] inline void score_groups(const float* groups, std::size_t dim, const float* query,
                                                std::size_t first, std::size_t last, double* out) {
  constexpr std::size_t kLanes = VectorMatrix::kLanes;
  std::size_t g = first;
  for (; g + 1 < last; g += 2) {
    const float* a = groups + g * dim * kLanes;
    const float* b = a + dim * kLanes;
    D4 alo = {-0.0, -0.0, -0.0, -0.0};
    D4 ahi = alo, blo = alo, bhi = alo;
    for (std::size_t i = 0; i < dim; ++i) {
      const double qd = static_cast<double>(query[i]);
      const D4 q = {qd, qd, qd, qd};
      accumulate<kDifference>(a + i * kLanes, q, alo, ahi);
      accumulate<kDifference>(b + i * kLanes, q, blo, bhi);
    }
    store(alo, ahi, out + (g - first) * kLanes);
    store(blo, bhi, out + (g + 1 - first) * kLanes);
  }
  if (g < last) {
    const float* a = groups + g * dim * kLanes;
    D4 lo = {-0.0, -0.0, -0.0, -0.0};
    D4 hi = lo;
    for (std::size_t i = 0; i < dim; ++i) {
      const double qd = static_cast<double>(query[i]);
      const D4 q = {qd, qd, qd, qd};
      accumulate<kDifference>(a + i * kLanes, q, lo, hi);
    }
    store(lo, hi, out + (g - first) * kLanes);
  }
}

// The same sums with AVX2 loads that widen four floats at once; no fused multiply-add, so every
// product and every sum is rounded as in the plain loop.
template <bool kDifference>
__attribute__((target("avx2"))) void score_groups_avx2(const float* groups, std::size_t dim, const float* query,
                                                       std::size_t first, std::size_t last, double* out) {
  constexpr std::size_t kLanes = VectorMatrix::kLanes;
  auto step = [](const float* at, __m256d q, __m256d& lo, __m256d& hi) __attribute__((target("avx2"))) {
    const __m256d xl = _mm256_cvtps_pd(_mm_loadu_ps(at));
    const __m256d xh = _mm256_cvtps_pd(_mm_loadu_ps(at + 4));
    if constexpr (kDifference) {
      const __m256d dl = _mm256_sub_pd(xl, q);
      const __m256d dh = _mm256_sub_pd(xh, q);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(dl, dl));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(dh, dh));
    } else {
      lo = _mm256_add_pd(lo, _mm256_mul_pd(q, xl));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(q, xh));
    }
  };
  std::size_t g = first;
  for (; g + 1 < last; g += 2) {
    const float* a = groups + g * dim * kLanes;
    const float* b = a + dim * kLanes;
    __m256d alo = _mm256_set1_pd(-0.0), ahi = alo, blo = alo, bhi = alo;
    for (std::size_t i = 0; i < dim; ++i) {
      const __m256d q = _mm256_set1_pd(static_cast<double>(query[i]));
      step(a + i * kLanes, q, alo, ahi);
      step(b + i * kLanes, q, blo, bhi);
    }
    _mm256_storeu_pd(out + (g - first) * kLanes, alo);
    _mm256_storeu_pd(out + (g - first) * kLanes + 4, ahi);
    _mm256_storeu_pd(out + (g + 1 - first) * kLanes, blo);
    _mm256_storeu_pd(out + (g + 1 - first) * kLanes + 4, bhi);
  }
  if (g < last) {
    const float* a = groups + g * dim * kLanes;
    __m256d lo = _mm256_set1_pd(-0.0), hi = lo;
    for (std::size_t i = 0; i < dim; ++i) step(a + i * kLanes, _mm256_set1_pd(static_cast<double>(query[i])), lo, hi);
    _mm256_storeu_pd(out + (g - first) * kLanes, lo);
    _mm256_storeu_pd(out + (g - first) * kLanes + 4, hi);
  }
}

template <bool kDifference>
void score_groups_plain(const float* groups, std::size_t dim, const float* query, std::size_t first,
                        std::size_t last, double* out) {
  score_groups<kDifference>(groups, dim, query, first, last, out);
}

template <bool kDifference>
void score_range(const float* groups, std::size_t dim, const float* query, std::size_t first, std::size_t last,
                 double* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    score_groups_avx2<kDifference>(groups, dim, query, first, last, out);
  else
    score_groups_plain<kDifference>(groups, dim, query, first, last, out);
}

}  // namespace

void VectorMatrix::score_groups(core::VectorMetric metric, std::span<const float> query, std::size_t first,
                                std::size_t last, double* out) const {
  if (metric == core::VectorMetric::Euclidean)
    score_range<true>(groups.data(), dim, query.data(), first, last, out);
  else
    score_range<false>(groups.data(), dim, query.data(), first, last, out);
}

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

read::NodeView VectorMatrix::node(std::uint32_t v, const std::string& property) const {
  read::NodeView view;
  view.id = rows.ids[row_of_vector[v]];
  view.labels = label_sets[label_set_of_vector[v]];
  view.properties = others[v];
  view.lsn = rows.lsns[row_of_vector[v]];
  if (rebuilt[v]) {
    core::FloatVector x(dim);
    const float* base = groups.data() + (v / kLanes) * dim * kLanes + v % kLanes;
    for (std::size_t i = 0; i < dim; ++i) x[i] = base[i * kLanes];
    view.properties.insert_or_assign(property, core::PropertyValue(std::move(x)));
  }
  return view;
}

core::StorageResult<std::shared_ptr<const VectorMatrix>> vector_matrix(const read::Snapshot& snapshot,
                                                                       std::uint64_t position, const std::string& label,
                                                                       const std::string& property) {
  std::string key;
  if (snapshot.caches()) {
    key = fmt::format("vector\x1f{}\x1f{}\x1f{}", read::derived_table_key(snapshot, position), label, property);
    if (auto hit = snapshot.caches()->derived().get<VectorMatrix>(key)) return hit;
  }
  auto matrix = std::make_shared<VectorMatrix>();
  VectorMatrix& m = *matrix;
  std::vector<float> flat;  // the vectors one after the other, interleaved once all are read
  core::FloatVector scratch;
  auto rows = read::read_table_rows(
      snapshot, position, label, std::nullopt,
      [&](std::size_t row, const read::LabelSet& labels, core::PropertyMap& properties) {
        if (m.vector_of_row.size() <= row) m.vector_of_row.resize(row + 1, VectorMatrix::kNoVector);
        const auto found = properties.find(property);
        if (found == properties.end() || !m.usable) return;
        auto stored = stored_vector(found->second, scratch, cypher::Span{0, 0});
        if (!stored) {
          m.usable = false;
          return;
        }
        if (!*stored) return;
        if (m.count == 0) m.dim = (*stored)->size();
        if ((*stored)->size() != m.dim) {
          m.usable = false;
          return;
        }
        m.vector_of_row[row] = static_cast<std::uint32_t>(m.count++);
        flat.insert(flat.end(), (*stored)->begin(), (*stored)->end());
        m.row_of_vector.push_back(static_cast<std::uint32_t>(row));
        if (m.label_sets.empty() || m.label_sets.back() != labels) m.label_sets.push_back(labels);
        m.label_set_of_vector.push_back(static_cast<std::uint32_t>(m.label_sets.size() - 1));
        const bool rebuilt = found->second.get_if<core::FloatVector>() != nullptr;
        m.rebuilt.push_back(rebuilt ? 1 : 0);
        if (rebuilt) properties.erase(found);
        m.others_bytes += read::approximate_bytes(properties);
        m.others.push_back(std::move(properties));
      });
  if (!rows) return std::unexpected(std::move(rows).error());
  m.rows = std::move(*rows);
  m.vector_of_row.resize(m.rows.ids.size(), VectorMatrix::kNoVector);
  if (m.usable) {
    const std::size_t dim = m.dim;
    const std::size_t padded = (m.count + VectorMatrix::kLanes - 1) / VectorMatrix::kLanes * VectorMatrix::kLanes;
    m.groups.assign(padded * dim, 0.0f);
    m.norms.resize(m.count);
    for (std::size_t v = 0; v < m.count; ++v) {
      const std::size_t group = v / VectorMatrix::kLanes, lane = v % VectorMatrix::kLanes;
      float* base = m.groups.data() + group * dim * VectorMatrix::kLanes + lane;
      const float* x = flat.data() + v * dim;
      double norm = -0.0;
      for (std::size_t i = 0; i < dim; ++i) {
        base[i * VectorMatrix::kLanes] = x[i];
        norm += static_cast<double>(x[i]) * static_cast<double>(x[i]);
      }
      m.norms[v] = norm;
    }
  } else {
    // The scan answers; only the decision is kept.
    VectorMatrix unusable;
    unusable.usable = false;
    unusable.rows = std::move(m.rows);
    m = std::move(unusable);
  }
  std::shared_ptr<const VectorMatrix> shared = std::move(matrix);
  if (snapshot.caches()) snapshot.caches()->derived().insert(std::move(key), shared, shared->bytes());
  return shared;
}

}  // namespace korvel::exec
