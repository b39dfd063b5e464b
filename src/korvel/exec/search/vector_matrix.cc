/*
 * Builds and scores a float matrix of one vector property. A build walks the table's row groups:
 * ranges of rows are parsed into separate parts, which are merged in table order, given zeroed
 * blocks and copied in with their components interleaved. Scoring takes groups in pairs, with AVX2
 * where the processor has it and with generic vector code elsewhere. Reading a node back joins its
 * labels, its other properties and, where needed, its vector gathered from the blocks. When the
 * snapshot has caches, the result is kept there, even one found unusable.
 */
#include "korvel/exec/search/vector_matrix.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "korvel/base/parallel_for.h"
#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"
#include "korvel/exec/values/vector_value.h"

namespace korvel::exec {
namespace {

using D4 = double __attribute__((vector_size(32)));
using F8 = float __attribute__((vector_size(32)));

// Each lane adds its own terms in index order, from -0.0: the sums are those of a plain loop. Two
// groups go through the loop together, so four independent sums hide the latency of the adds.
template <bool kDifference>
[[gnu::always_inline]] inline void accumulate(const float* at, const D4& q, D4& lo, D4& hi) {
  // Copied rather than dereferenced as an F8, which would demand 32-byte alignment that a
  // std::vector<float> does not promise.
  F8 x;
  std::memcpy(&x, at, sizeof x);
  // Widened before the arithmetic: the product of two floats is exact in double, so a dot product
  // rounds only in its additions.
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

// Scores groups [first, last) of one block; `out` is relative to `first`. For first 2 and last 5,
// groups 2 and 3 go as a pair to out[0] and out[8], and group 4 goes alone to out[16].
template <bool kDifference>
[[gnu::always_inline]] inline void score_groups(const float* groups, std::size_t dim, const float* query,
                                                std::size_t first, std::size_t last, double* out) {
  constexpr std::size_t kLanes = VectorMatrix::kLanes;
  std::size_t g = first;
  // Written as g + 1 < last because last - 1 would wrap around for an unsigned zero.
  for (; g + 1 < last; g += 2) {
    // With dim 3, group 2 starts at float 48, and component i of its lane l sits at 48 + 8 * i +
    // l.
    const float* a = groups + g * dim * kLanes;
    const float* b = a + dim * kLanes;
    // Adding to -0.0 gives back the first term unchanged, sign of zero included; a start of +0.0
    // would turn a sum of -0.0 terms into +0.0.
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
  // A lambda's body is a function of its own, so it needs the target attribute itself for the
  // 256-bit intrinsics to be inlined into it.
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
    // Unaligned stores, so the caller's buffer needs no special alignment.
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
  // The processor is asked once for each instantiation; later calls reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    score_groups_avx2<kDifference>(groups, dim, query, first, last, out);
  else
    score_groups_plain<kDifference>(groups, dim, query, first, last, out);
}

}  // namespace

// `query` must hold at least `dim` floats and `last` must not exceed group_count(). The padding
// lanes of the last group are scored as zero vectors, so a caller has to ignore results at
// positions from `count` on.
void VectorMatrix::score_groups(core::VectorMetric metric, std::span<const float> query, std::size_t first,
                                std::size_t last, double* out) const {
  // A block at a time: each holds its groups one after the other.
  while (first < last) {
    const std::size_t block = first / kGroupsPerBlock;
    // Groups 500 to 1030 are cut into 12 groups of block 0, all 512 of block 1 and 6 of block 2;
    // `out` moves on by 96, 4096 and 48 doubles.
    const std::size_t end = std::min(last, (block + 1) * kGroupsPerBlock);
    const float* base = blocks[block].data();
    const std::size_t from = first - block * kGroupsPerBlock, to = end - block * kGroupsPerBlock;
    // Every other metric, cosine included, gets bare dot products; dividing by the lengths is left
    // to the caller, for which `norms` holds the squares.
    if (metric == core::VectorMetric::Euclidean)
      score_range<true>(base, dim, query.data(), from, to, out);
    else
      score_range<false>(base, dim, query.data(), from, to, out);
    out += (end - first) * kLanes;
    first = end;
  }
}

// The span points into `value` or into `scratch`, so it holds only while both stay unchanged;
// another call with the same scratch may overwrite it.
ExecResult<std::optional<std::span<const float>>> stored_vector(const core::PropertyValue& value,
                                                                core::FloatVector& scratch, cypher::Span span) {
  if (value.is_null()) return std::nullopt;
  if (const auto* floats = value.get_if<core::FloatVector>()) return std::span<const float>(*floats);
  // Quantized codes are scaled back one by one: code 50 with scale 0.5 becomes 25.0.
  if (const auto* codes = value.get_if<core::Int8Vector>()) {
    scratch.clear();
    for (const std::int8_t code : codes->codes_) scratch.push_back(static_cast<float>(code) * codes->scale_);
    return std::span<const float>(scratch);
  }
  // Other kinds of value take the general conversion. Its error is passed on, and an empty answer
  // counts as no vector, just like null.
  auto converted = value_as_vector(core::property_value_to_runtime(value), "vector", span);
  if (!converted) return std::unexpected(ExecError(std::move(converted).error()));
  if (!*converted) return std::nullopt;
  scratch = std::move(**converted);
  return std::span<const float>(scratch);
}

// `v` must be below `count`, and `property` must be the one the matrix was built for, since the
// rebuilt vector is stored under that name.
core::StorageResult<read::NodeView> VectorMatrix::node(std::uint32_t v, const std::string& property) const {
  read::NodeView view;
  view.id = rows.ids[row_of_vector[v]];
  view.labels = label_sets[label_set_of_vector[v]];
  // With ends 20, 20 and 35, vector 1 has an empty text and is looked up in `others_kept`, while
  // vector 2 owns bytes 20 to 35.
  const std::uint64_t start = v == 0 ? 0 : others_end[v - 1];
  if (start == others_end[v]) {
    view.properties = others_kept.at(v);
  } else {
    // Read back when it was kept, so it reads now.
    auto properties = core::decode_property_map_text(std::string_view(others_text).substr(start, others_end[v] - start));
    if (!properties) return std::unexpected(core::StorageError::invariant("vector node properties: " + properties.error().display()));
    view.properties = std::move(*properties);
  }
  view.lsn = rows.lsns[row_of_vector[v]];
  // Only a float vector was taken out of the other properties; a vector stored in another form is
  // still among them and must not be replaced by floats.
  if (rebuilt[v]) {
    core::FloatVector x(dim);
    const float* base = component_of(v);
    for (std::size_t i = 0; i < dim; ++i) x[i] = base[i * kLanes];
    view.properties.insert_or_assign(property, core::PropertyValue(std::move(x)));
  }
  return view;
}

namespace {

// What some rows of one row group give the matrix, built on a pool thread.
struct Part {
  // All positions in a part count from its own first row and first vector; merge_part shifts them.
  // An error of read_rows waits here until the walk's finish step returns it.
  core::StorageResult<read::TableRowVersions> rows{read::TableRowVersions{}};
  std::vector<std::uint32_t> vector_of_row;  // of the part's rows: its own vector, or kNoVector
  // Once false, later rows add no vectors, but the row versions are still read.
  bool usable = true;
  std::size_t dim = 0;
  std::size_t count = 0;
  std::vector<float> flat;  // the part's vectors one after the other
  std::vector<double> norms;
  std::vector<std::uint32_t> row_of_vector;
  std::vector<read::LabelSet> label_sets;
  std::vector<std::uint32_t> label_set_of_vector;
  std::string others_text;
  std::vector<std::uint64_t> others_end;  // within others_text
  std::unordered_map<std::uint32_t, core::PropertyMap> others_kept;
  std::vector<std::uint8_t> rebuilt;
  std::uint64_t others_bytes = 0;
};

// Fills one part and touches no other, so ranges can be parsed side by side. Each vector adds
// exactly one entry to the lists indexed by vector, which keeps them in step.
void read_part(const read::TableRowGroupsRead& read, const read::TableRowGroupsRead::RowRange& range,
               const std::string& property, Part& p) {
  core::FloatVector scratch;
  p.rows = read.read_rows(range, [&](std::size_t row, const read::LabelSet& labels, core::PropertyMap& properties) {
    // Rows passed over are filled with kNoVector: after rows 0 and 3 the list has four entries,
    // with 1 and 2 marked as having none.
    if (p.vector_of_row.size() <= row) p.vector_of_row.resize(row + 1, VectorMatrix::kNoVector);
    const auto found = properties.find(property);
    if (found == properties.end() || !p.usable) return;
    auto stored = stored_vector(found->second, scratch, cypher::Span{0, 0});
    if (!stored) {
      p.usable = false;
      return;
    }
    if (!*stored) return;
    const std::span<const float> x = **stored;
    // The first vector sets the part's dimension, and the reservation assumes that every row of
    // the range holds one.
    if (p.count == 0) {
      p.dim = x.size();
      p.flat.reserve((range.last - range.first) * p.dim);
    }
    if (x.size() != p.dim) {
      p.usable = false;
      return;
    }
    p.vector_of_row[row] = static_cast<std::uint32_t>(p.count++);
    p.flat.insert(p.flat.end(), x.begin(), x.end());
    // Summed in double and in index order from -0.0, as the scoring loops do, so a vector's norm
    // equals its dot product with itself.
    double norm = -0.0;
    for (const float xi : x) norm += static_cast<double>(xi) * static_cast<double>(xi);
    p.norms.push_back(norm);
    p.row_of_vector.push_back(static_cast<std::uint32_t>(row));
    // Only neighbours are compared: labels A, A, B, A are stored as A, B, A. That shortens runs of
    // equal sets without a search.
    if (p.label_sets.empty() || p.label_sets.back() != labels) p.label_sets.push_back(labels);
    p.label_set_of_vector.push_back(static_cast<std::uint32_t>(p.label_sets.size() - 1));
    // Must be settled before the erase, which ends the life of the value. The span `x` may point
    // into that value too, so the components and the norm are taken first.
    const bool rebuilt = found->second.get_if<core::FloatVector>() != nullptr;
    p.rebuilt.push_back(rebuilt ? 1 : 0);
    if (rebuilt) properties.erase(found);
    // Kept as text where the text reads back as the same map.
    const std::size_t start = p.others_text.size();
    core::property_map_to_json(properties, p.others_text);
    auto back = core::decode_property_map_text(std::string_view(p.others_text).substr(start));
    // A NaN differs from itself, so a map holding one fails this comparison even if its text is
    // faithful.
    if (!back || *back != properties) {
      // Cutting the text back leaves an empty range for this vector, the mark by which node()
      // knows to look in `others_kept`.
      p.others_text.resize(start);
      p.others_bytes += read::approximate_bytes(properties);
      // The count was already raised for this vector, so its own position is count - 1.
      p.others_kept.emplace(static_cast<std::uint32_t>(p.count - 1), std::move(properties));
    }
    p.others_end.push_back(p.others_text.size());
  });
  // Rows after the last one handed to the callback need their entries as well, so that the list
  // matches the row versions in length.
  if (p.rows) p.vector_of_row.resize(p.rows->ids.size(), VectorMatrix::kNoVector);
}

// Appends a part's rows and, while the matrix is usable, the description of its vectors; their
// components are copied by `fill_components` once the blocks are there. Answers the position of the
// part's first vector.
std::size_t merge_part(VectorMatrix& m, Part& p) {
  // Both offsets are taken before anything is appended, and parts must be merged in table order,
  // or the shifted positions would name other rows and vectors.
  const std::size_t row_offset = m.rows.ids.size();
  const std::size_t vector_offset = m.count;
  read::TableRowVersions& rows = *p.rows;
  m.rows.ids.insert(m.rows.ids.end(), rows.ids.begin(), rows.ids.end());
  m.rows.lsns.insert(m.rows.lsns.end(), rows.lsns.begin(), rows.lsns.end());
  m.rows.live.insert(m.rows.live.end(), rows.live.begin(), rows.live.end());
  // The row versions are appended even then, because an unusable matrix still carries them.
  if (!p.usable) m.usable = false;
  if (m.usable && p.count > 0) {
    // A part without vectors has no say on the dimension; the first part that has some sets it,
    // and a later one that differs makes the matrix unusable.
    if (m.count == 0) m.dim = p.dim;
    if (p.dim != m.dim) m.usable = false;
  }
  if (!m.usable) return vector_offset;
  for (const std::uint32_t v : p.vector_of_row)
    m.vector_of_row.push_back(v == VectorMatrix::kNoVector ? v : static_cast<std::uint32_t>(vector_offset + v));
  for (const std::uint32_t r : p.row_of_vector) m.row_of_vector.push_back(static_cast<std::uint32_t>(row_offset + r));
  // Maps the part's label sets to the matrix's. If the matrix ends with A at position 4 and the
  // part has A, B, then A is shared and set_of becomes 4, 5.
  std::vector<std::uint32_t> set_of(p.label_sets.size());
  for (std::size_t j = 0; j < p.label_sets.size(); ++j) {
    if (m.label_sets.empty() || m.label_sets.back() != p.label_sets[j]) m.label_sets.push_back(std::move(p.label_sets[j]));
    set_of[j] = static_cast<std::uint32_t>(m.label_sets.size() - 1);
  }
  for (const std::uint32_t j : p.label_set_of_vector) m.label_set_of_vector.push_back(set_of[j]);
  m.norms.insert(m.norms.end(), p.norms.begin(), p.norms.end());
  m.rebuilt.insert(m.rebuilt.end(), p.rebuilt.begin(), p.rebuilt.end());
  const std::uint64_t text_offset = m.others_text.size();
  m.others_text += p.others_text;
  for (const std::uint64_t end : p.others_end) m.others_end.push_back(text_offset + end);
  for (auto& [v, map] : p.others_kept) m.others_kept.emplace(static_cast<std::uint32_t>(vector_offset + v), std::move(map));
  m.others_bytes += p.others_bytes;
  m.count += p.count;
  return vector_offset;
}

// Blocks enough for the matrix's vectors, each a whole block of zeros (the last is cut to size at
// the end), their pages touched on the pool.
void add_blocks(VectorMatrix& m) {
  // Relies on `count` already including the newly merged vectors. 4097 vectors make 513 groups and
  // so need two blocks.
  const std::size_t floats = VectorMatrix::kGroupsPerBlock * VectorMatrix::kLanes * m.dim;
  const std::size_t before = m.blocks.size();
  const std::size_t needed = (m.group_count() + VectorMatrix::kGroupsPerBlock - 1) / VectorMatrix::kGroupsPerBlock;
  if (needed <= before) return;
  // The outer list grows before the pool starts, so each worker fills only its own blocks; growing
  // it moves the block objects, not their floats.
  m.blocks.resize(needed);
  base::parallel_for(needed - before, 1, [&](std::size_t from, std::size_t to) {
    for (std::size_t b = before + from; b < before + to; ++b) m.blocks[b].assign(floats, 0.0f);
  });
}

// Turns consecutive components into interleaved ones: vector 9 of dimension 3 lands at floats 25,
// 33 and 41. Parts may share a group at their border, yet they write different lanes, so they can
// be copied in parallel.
void fill_components(VectorMatrix& m, const Part& p, std::size_t first_vector) {
  for (std::size_t i = 0; i < p.count; ++i) {
    float* at = m.component_of(first_vector + i);
    const float* x = p.flat.data() + i * m.dim;
    for (std::size_t c = 0; c < m.dim; ++c) at[c * VectorMatrix::kLanes] = x[c];
  }
}

// The matrix of one table, its rows parsed on every core a step at a time and laid into the matrix
// in table order.
core::StorageResult<std::shared_ptr<VectorMatrix>> build_matrix(const read::Snapshot& snapshot, std::uint64_t position,
                                                                const std::string& label, const std::string& property) {
  KORVEL_ASSIGN_OR_RETURN(const read::TableRowGroupsRead read,
                          read::TableRowGroupsRead::open(snapshot, position, label, std::nullopt));
  auto matrix = std::make_shared<VectorMatrix>();
  VectorMatrix& m = *matrix;
  std::vector<Part> parts;
  read::TableRowGroupsRead::Walk walk;
  // A fresh slot for each range, so parse calls write to separate parts without a lock.
  walk.start = [&](std::size_t ranges) { parts.assign(ranges, Part{}); };
  walk.parse = [&](std::size_t range, const read::TableRowGroupsRead::RowRange& rows) {
    read_part(read, rows, property, parts[range]);
  };
  walk.finish = [&]() -> core::StorageResult<void> {
    std::vector<std::size_t> first_vector(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].rows) return std::unexpected(std::move(parts[i].rows).error());
      first_vector[i] = merge_part(m, parts[i]);
    }
    if (m.usable) {
      // The order matters: merging fixes the count, the count decides the blocks, and component_of
      // needs those blocks to exist.
      add_blocks(m);
      base::parallel_for(parts.size(), 1, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) fill_components(m, parts[i], first_vector[i]);
      });
    }
    // Frees the parsed copies before the next step, so only one step's parts are held beside the
    // matrix.
    parts.clear();
    return {};
  };
  KORVEL_TRY(read.walk(walk));
  if (!m.usable) {
    // The scan answers; only the decision is kept.
    auto unusable = std::make_shared<VectorMatrix>();
    unusable->usable = false;
    unusable->rows = std::move(m.rows);
    return unusable;
  }
  // No vectors means no blocks, and back() would be undefined. For 9000 vectors there are 1125
  // groups in three blocks, and the last is cut to 101 groups.
  if (!m.blocks.empty()) {
    std::vector<float>& last = m.blocks.back();
    last.resize((m.group_count() - (m.blocks.size() - 1) * VectorMatrix::kGroupsPerBlock) * VectorMatrix::kLanes * m.dim);
    last.shrink_to_fit();
  }
  // bytes() counts capacity, so spare room left here would be charged to the cache.
  m.vector_of_row.shrink_to_fit();
  m.others_text.shrink_to_fit();
  return matrix;
}

}  // namespace

core::StorageResult<std::shared_ptr<const VectorMatrix>> vector_matrix(const read::Snapshot& snapshot,
                                                                       std::uint64_t position, const std::string& label,
                                                                       const std::string& property) {
  std::string key;
  if (snapshot.caches()) {
    // The separator byte keeps neighbouring parts apart: label "ab" with property "c" does not
    // share a key with "a" and "bc".
    key = fmt::format("vector\x1f{}\x1f{}\x1f{}", read::derived_table_key(snapshot, position), label, property);
    if (auto hit = snapshot.caches()->derived().get<VectorMatrix>(key)) return hit;
  }
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const VectorMatrix> shared, build_matrix(snapshot, position, label, property));
  // Reached only after a successful build, so storage errors are not cached. The size is measured
  // now, when the matrix is complete.
  if (snapshot.caches()) snapshot.caches()->derived().insert(std::move(key), shared, shared->bytes());
  return shared;
}

}  // namespace korvel::exec
