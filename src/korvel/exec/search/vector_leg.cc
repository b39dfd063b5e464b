#include "korvel/exec/search/vector_leg.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "korvel/base/parallel_for.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/search/vector_matrix.h"
#include "korvel/exec/values/vector_value.h"
#include "korvel/exec/rows/walker_operators.h"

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

// The ranking walk shared by both paths: candidates ranked a chunk at a time (with a small k only
// the head is ordered, and a filter that drops candidates extends the ordered head by doubling
// chunks), each made a row through `node_of` and kept when the filter holds.
// `walked`, when given, receives the number of candidates walked: those ranked before the last
// one walked are exactly the first `*walked` of `candidates` afterwards.
template <class NodeOf>
ExecResult<std::vector<core::Row>> ranked_rows(const VectorLegRequest& request, std::vector<Candidate>& candidates,
                                               NodeOf&& node_of, std::size_t* walked = nullptr) {
  const std::size_t n = candidates.size();
  const std::uint64_t k = request.k;
  std::vector<core::Row> rows;
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
  std::size_t sorted = 0;
  std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, std::max<std::size_t>(n, 1)));
  std::size_t i = 0;
  for (; i < n && rows.size() < k; ++i) {
    if (i == sorted) {
      const std::size_t end = n - sorted <= chunk ? n : sorted + chunk;
      std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end), candidates.end(), ranks_before);
      sorted = end;
      chunk = chunk > n / 2 ? n : chunk * 2;
    }
    const Candidate& c = candidates[i];
    KORVEL_ASSIGN_OR_RETURN(std::optional<core::NodeValue> node, node_of(c.position));
    if (!node) continue;
    core::Row row;
    row.insert_or_assign(request.node_binding, core::RuntimeValue::node(std::move(*node)));
    row.insert_or_assign(request.score_binding, core::RuntimeValue::floating(c.score));
    if (request.filter) {
      auto keep = evaluate(*request.filter, row, *request.params);
      if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
      const bool* flag = keep->get_if<bool>();
      if (!flag || !*flag) continue;
    }
    rows.push_back(std::move(row));
  }
  if (walked) *walked = i;
  return rows;
}

double total_order_score_key(core::VectorMetric metric, double score) {
  return metric == core::VectorMetric::Euclidean ? score : -score;
}

// The score of a matrix row from its sum (`nx`: the row's sum of squares, `nq`: the query's), as
// `score_of` gives it; false when cosine skips the row.
bool score_from_sum(core::VectorMetric metric, double sum, double nx, double nq, double& score) {
  switch (metric) {
    case core::VectorMetric::Dot:
      score = sum;
      return true;
    case core::VectorMetric::Euclidean:
      score = std::sqrt(sum);
      return true;
    case core::VectorMetric::Cosine:
      break;
  }
  if (nx == 0.0 || nq == 0.0) return false;
  score = sum / (std::sqrt(nx) * std::sqrt(nq));
  return true;
}

double sum_of_squares(std::span<const float> q) {
  double nq = -0.0;
  for (const float qi : q) nq += static_cast<double>(qi) * static_cast<double>(qi);
  return nq;
}

constexpr std::size_t kGroupsPerTask = 512;
// Above this k the per-task heads of the fan-out below would hold most of the vectors.
constexpr std::uint64_t kMaxHeadPerTask = 4096;

// What the memtable's newest versions change in tables that follow one another: the table vectors
// they replace or delete (positions in table order, ascending), and their own scored vectors,
// ascending by id.
struct MemtableOverlay {
  struct Scored {
    core::NodeId id;
    std::uint32_t version;  // among the memtable versions
    double score;
  };
  std::vector<std::size_t> displaced;
  std::vector<Scored> scored;
};

// The table holding `id` among tables that follow one another, and the row count of that table
// before it (the id's row when present); none when every table's ids come before it.
struct TablePlace {
  std::size_t table;
  std::size_t row;
};
std::optional<TablePlace> place_of(const std::vector<std::shared_ptr<const VectorMatrix>>& matrices,
                                   const core::NodeId& id) {
  for (std::size_t t = 0; t < matrices.size(); ++t) {
    const auto& ids = matrices[t]->rows.ids;
    if (ids.empty() || ids.back() < id) continue;
    return TablePlace{t, static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin())};
  }
  return std::nullopt;
}

// The overlay, or nothing when a memtable version holds a value that is no vector of the query's
// length (the full ranking then reports it exactly). A version wins over the others of its id as
// `newest_live_rows` decides: the first met of the greatest LSN, memtable before tables.
ExecResult<std::optional<MemtableOverlay>> memtable_overlay(
    const VectorLegRequest& request, const std::vector<std::shared_ptr<const VectorMatrix>>& matrices,
    const std::vector<std::size_t>& offsets, const read::MemtableVersions& memtable, const core::FloatVector& q) {
  MemtableOverlay overlay;
  std::vector<std::uint32_t> met(memtable.ids.size());
  for (std::uint32_t i = 0; i < met.size(); ++i) met[i] = i;
  std::stable_sort(met.begin(), met.end(), [&](std::uint32_t a, std::uint32_t b) { return memtable.ids[a] < memtable.ids[b]; });
  core::FloatVector scratch;
  for (std::size_t first = 0; first < met.size();) {
    std::size_t newest = first, next = first + 1;
    for (; next < met.size() && memtable.ids[met[next]] == memtable.ids[met[first]]; ++next)
      if (memtable.lsns[met[next]] > memtable.lsns[met[newest]]) newest = next;
    const std::uint32_t version = met[newest];
    first = next;
    const core::NodeId& id = memtable.ids[version];
    if (const auto place = place_of(matrices, id)) {
      const VectorMatrix& m = *matrices[place->table];
      if (place->row < m.rows.ids.size() && m.rows.ids[place->row] == id) {
        if (m.rows.lsns[place->row] > memtable.lsns[version]) continue;  // the table's row stays
        if (const std::uint32_t v = m.vector_of_row[place->row]; v != VectorMatrix::kNoVector)
          overlay.displaced.push_back(offsets[place->table] + v);
      }
    }
    if (!memtable.views[version]) continue;
    const core::PropertyMap& properties = memtable.views[version]->properties;
    const auto found = properties.find(request.property);
    if (found == properties.end()) continue;
    auto stored = stored_vector(found->second, scratch, request.span);
    if (!stored) return std::nullopt;
    if (!*stored) continue;
    if ((*stored)->size() != q.size()) return std::nullopt;
    bool skip = false;
    const double score = score_of(request.metric, **stored, q, skip);
    if (!skip) overlay.scored.push_back({id, version, score});
  }
  std::sort(overlay.displaced.begin(), overlay.displaced.end());
  return std::optional<MemtableOverlay>(std::move(overlay));
}

// Tables that follow one another in id order (the usual shape after loads in key order), with the
// memtable's newest versions laid over them. Each task of the fan-out keeps its best `k` of the
// table vectors no memtable version replaces, so nothing per vector outlives the scan; the
// memtable's own vectors join the tasks' heads, each placed among them by id as the scan would
// meet it. The rows are those of the full ranking unless a filter (or a node gone) drops enough of
// them that a vector left out by some task could rank before the last one walked; nothing is
// answered then, nor when a memtable version or the query is something the full ranking must
// report.
ExecResult<std::optional<std::vector<core::Row>>> search_following_matrices(
    const VectorLegRequest& request, const std::vector<std::shared_ptr<const VectorMatrix>>& matrices,
    const read::MemtableVersions& memtable) {
  // The first vector met decides the errors, as the scan meets it.
  auto query = value_as_vector(request.query, "vector", request.span);
  if (!memtable.empty()) {
    if (!query || !*query) return std::nullopt;
    for (const auto& m : matrices)
      if (m->count > 0 && m->dim != (*query)->size()) return std::nullopt;
  }
  std::vector<std::size_t> offsets(matrices.size() + 1, 0);  // position of each table's first vector
  for (std::size_t t = 0; t < matrices.size(); ++t) {
    const VectorMatrix& m = *matrices[t];
    offsets[t + 1] = offsets[t] + m.count;
    if (m.count == 0) continue;
    if (!query) return std::unexpected(ExecError(query.error()));
    if (!*query) return std::vector<core::Row>{};
    if (m.dim != (*query)->size())
      return std::unexpected(ExecError(EvalError{
          fmt::format("vector dimension mismatch ({} vs {})", m.dim, (*query)->size()), request.span}));
  }
  const std::uint64_t k = request.k;
  if (k == 0 || (offsets.back() == 0 && memtable.empty())) return std::vector<core::Row>{};
  if (k > kMaxHeadPerTask) return std::nullopt;
  const core::FloatVector& q = **query;
  const double nq = sum_of_squares(q);
  KORVEL_TRY(check_deadline());
  MemtableOverlay overlay;
  if (!memtable.empty()) {
    KORVEL_ASSIGN_OR_RETURN(auto laid, memtable_overlay(request, matrices, offsets, memtable, q));
    if (!laid) return std::nullopt;
    overlay = std::move(*laid);
  }
  const std::vector<std::size_t>& displaced = overlay.displaced;

  struct Task {
    std::size_t table, first, last;
    std::vector<Candidate> head;  // a heap whose top ranks last
    bool truncated = false;
  };
  std::vector<Task> tasks;
  for (std::size_t t = 0; t < matrices.size(); ++t)
    for (std::size_t first = 0, groups = matrices[t]->group_count(); first < groups; first += kGroupsPerTask)
      tasks.push_back({t, first, std::min(groups, first + kGroupsPerTask), {}, false});
  base::parallel_for(tasks.size(), 1, [&](std::size_t from, std::size_t to) {
    std::vector<double> sums(kGroupsPerTask * VectorMatrix::kLanes);
    for (std::size_t i = from; i < to; ++i) {
      Task& task = tasks[i];
      const VectorMatrix& m = *matrices[task.table];
      m.score_groups(request.metric, q, task.first, task.last, sums.data());
      const std::size_t first = task.first * VectorMatrix::kLanes;
      const std::size_t last = std::min(m.count, task.last * VectorMatrix::kLanes);
      auto gone = std::lower_bound(displaced.begin(), displaced.end(), offsets[task.table] + first);
      for (std::size_t v = first; v < last; ++v) {
        if (gone != displaced.end() && *gone == offsets[task.table] + v) {
          ++gone;
          continue;
        }
        double score = 0.0;
        if (!score_from_sum(request.metric, sums[v - first], m.norms[v], nq, score)) continue;
        const Candidate c{total_order_key(total_order_score_key(request.metric, score)), score,
                          offsets[task.table] + v};
        if (task.head.size() < k) {
          task.head.push_back(c);
          std::push_heap(task.head.begin(), task.head.end(), ranks_before);
        } else {
          task.truncated = true;
          if (!ranks_before(c, task.head.front())) continue;
          std::pop_heap(task.head.begin(), task.head.end(), ranks_before);
          task.head.back() = c;
          std::push_heap(task.head.begin(), task.head.end(), ranks_before);
        }
      }
    }
  });
  KORVEL_TRY(check_deadline());

  // Positions in the merged scan: a table vector's own position plus the memtable vectors of
  // smaller ids, a memtable vector's rank among them plus the table vectors of smaller ids.
  const auto& scored = overlay.scored;
  auto table_of = [&](std::size_t vector) {
    return static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), vector) - offsets.begin() - 1);
  };
  std::vector<std::size_t> scored_positions;
  std::vector<Candidate> candidates;
  for (std::size_t j = 0; j < scored.size(); ++j) {
    std::size_t before = offsets.back();
    if (const auto place = place_of(matrices, scored[j].id)) {
      const auto& rows = matrices[place->table]->row_of_vector;
      before = offsets[place->table] +
               static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), place->row) - rows.begin());
    }
    scored_positions.push_back(j + before);
    candidates.push_back({total_order_key(total_order_score_key(request.metric, scored[j].score)), scored[j].score,
                          j + before});
  }
  for (Task& task : tasks) {
    if (!scored.empty())
      for (Candidate& c : task.head) {
        const std::size_t t = table_of(c.position);
        const VectorMatrix& m = *matrices[t];
        const core::NodeId& id = m.rows.ids[m.row_of_vector[c.position - offsets[t]]];
        c.position += static_cast<std::size_t>(
            std::lower_bound(scored.begin(), scored.end(), id, [](const auto& s, const core::NodeId& x) { return s.id < x; }) -
            scored.begin());
      }
    candidates.insert(candidates.end(), task.head.begin(), task.head.end());
  }
  auto node_of = [&](std::size_t position) -> ExecResult<std::optional<core::NodeValue>> {
    const auto j = std::lower_bound(scored_positions.begin(), scored_positions.end(), position);
    if (j != scored_positions.end() && *j == position)
      return node_value_from_view(*memtable.views[scored[static_cast<std::size_t>(j - scored_positions.begin())].version]);
    const std::size_t vector = position - static_cast<std::size_t>(j - scored_positions.begin());
    const std::size_t t = table_of(vector);
    auto view = matrices[t]->node(static_cast<std::uint32_t>(vector - offsets[t]), request.property);
    if (!view) return std::unexpected(ExecError(std::move(view).error()));
    return node_value_from_view(std::move(*view));
  };
  std::size_t walked = 0;
  KORVEL_ASSIGN_OR_RETURN(auto rows, ranked_rows(request, candidates, node_of, &walked));
  for (const Task& task : tasks) {
    if (!task.truncated) continue;
    // What the task left out ranks after its head's last, which must come after the last walked.
    if (rows.size() < k || !ranks_before(candidates[walked - 1], task.head.front())) return std::nullopt;
  }
  return std::optional<std::vector<core::Row>>(std::move(rows));
}

// The search over the cached matrices of the label's node tables with the memtable laid over them:
// the same candidates, scores and order as the scan below. Nothing when some table holds values the
// matrices cannot (the scan then reports them exactly).
ExecResult<std::optional<std::vector<core::Row>>> search_matrices(const VectorLegRequest& request,
                                                                  const std::string& label) {
  const read::Snapshot& snapshot = *request.snapshot;
  auto memtable = read::memtable_versions(snapshot, label);
  if (!memtable) return std::unexpected(ExecError::from_deadline_checked_read(std::move(memtable).error()));
  std::vector<std::shared_ptr<const VectorMatrix>> matrices;
  std::vector<const read::TableRowVersions*> tables;
  HeldMemory held;  // the matrices the search works on, while it holds them
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    auto matrix = vector_matrix(snapshot, position, label, request.property);
    if (!matrix) return std::unexpected(ExecError::from_deadline_checked_read(std::move(matrix).error()));
    KORVEL_TRY(held.add((*matrix)->bytes()));
    if (!(*matrix)->usable) return std::nullopt;
    tables.push_back(&(*matrix)->rows);
    matrices.push_back(std::move(*matrix));
  }
  if (read::tables_follow_one_another(tables)) {
    KORVEL_ASSIGN_OR_RETURN(auto answered, search_following_matrices(request, matrices, *memtable));
    if (answered) return answered;
  }
  const std::vector<read::NewestRow> newest = read::newest_live_rows(*memtable, tables);

  // Walked in id order, as the scan meets the nodes: the first stored value that is no vector, a
  // query that is none, or a length that differs fails the call.
  auto query = value_as_vector(request.query, "vector", request.span);
  struct Hit {
    std::size_t position;
    std::uint32_t table;
    std::uint32_t index;  // vector of the table, or memtable version
  };
  std::vector<Hit> hits;
  std::vector<bool> table_hit(matrices.size(), false);
  core::FloatVector scratch;
  for (std::size_t i = 0; i < newest.size(); ++i) {
    KORVEL_TRY(check_deadline_every(i));
    const read::NewestRow& w = newest[i];
    std::size_t length = 0;
    std::uint32_t index = 0;
    if (w.table == read::NewestRow::kMemtable) {
      const core::PropertyMap& properties = memtable->views[w.row]->properties;
      const auto found = properties.find(request.property);
      if (found == properties.end()) continue;
      KORVEL_ASSIGN_OR_RETURN(auto stored, stored_vector(found->second, scratch, request.span));
      if (!stored) continue;
      length = stored->size();
      index = w.row;
    } else {
      const VectorMatrix& m = *matrices[w.table];
      index = m.vector_of_row[w.row];
      if (index == VectorMatrix::kNoVector) continue;
      length = m.dim;
    }
    if (!query) return std::unexpected(ExecError(query.error()));
    if (!*query) continue;
    if (length != (*query)->size())
      return std::unexpected(ExecError(EvalError{
          fmt::format("vector dimension mismatch ({} vs {})", length, (*query)->size()), request.span}));
    if (w.table != read::NewestRow::kMemtable) table_hit[w.table] = true;
    hits.push_back({i, w.table, index});
  }
  if (hits.empty()) return std::vector<core::Row>{};
  const core::FloatVector& q = **query;

  // Every table's groups in one fan-out on the compute pool.
  struct Task {
    std::size_t table, first, last;
  };
  std::vector<Task> tasks;
  std::vector<std::vector<double>> sums(matrices.size());
  for (std::size_t t = 0; t < matrices.size(); ++t) {
    if (!table_hit[t]) continue;
    const std::size_t groups = matrices[t]->group_count();
    sums[t].resize(groups * VectorMatrix::kLanes);
    for (std::size_t first = 0; first < groups; first += kGroupsPerTask)
      tasks.push_back({t, first, std::min(groups, first + kGroupsPerTask)});
  }
  base::parallel_for(tasks.size(), 1, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Task& task = tasks[i];
      matrices[task.table]->score_groups(request.metric, q, task.first, task.last,
                                         sums[task.table].data() + task.first * VectorMatrix::kLanes);
    }
  });
  const double nq = sum_of_squares(q);

  std::vector<Candidate> candidates;
  candidates.reserve(hits.size());
  for (const Hit& h : hits) {
    double score = 0.0;
    if (h.table == read::NewestRow::kMemtable) {
      const core::PropertyMap& properties = memtable->views[h.index]->properties;
      KORVEL_ASSIGN_OR_RETURN(auto stored, stored_vector(properties.find(request.property)->second, scratch,
                                                         request.span));
      bool skip = false;
      score = score_of(request.metric, *stored, q, skip);
      if (skip) continue;
    } else if (!score_from_sum(request.metric, sums[h.table][h.index], matrices[h.table]->norms[h.index], nq,
                               score)) {
      continue;
    }
    candidates.push_back({total_order_key(total_order_score_key(request.metric, score)), score, h.position});
  }

  // The nodes come from the matrices: no table is read again.
  auto node_of = [&](std::size_t position) -> ExecResult<std::optional<core::NodeValue>> {
    const read::NewestRow& w = newest[position];
    if (w.table == read::NewestRow::kMemtable) return node_value_from_view(*memtable->views[w.row]);
    const VectorMatrix& m = *matrices[w.table];
    auto view = m.node(m.vector_of_row[w.row], request.property);
    if (!view) return std::unexpected(ExecError(std::move(view).error()));
    return node_value_from_view(std::move(*view));
  };
  KORVEL_ASSIGN_OR_RETURN(auto rows, ranked_rows(request, candidates, node_of));
  return std::optional<std::vector<core::Row>>(std::move(rows));
}

}  // namespace

ExecResult<std::vector<core::Row>> vector_leg_search(const VectorLegRequest& request) {
  const read::Snapshot& snapshot = *request.snapshot;
  if (request.label) {
    KORVEL_ASSIGN_OR_RETURN(auto answered, search_matrices(request, *request.label));
    if (answered) return std::move(*answered);
  }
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
    candidates.push_back({total_order_key(total_order_score_key(request.metric, score)), score, i});
  }

  return ranked_rows(request, candidates, [&](std::size_t position) -> ExecResult<std::optional<core::NodeValue>> {
    return node_value_from_view(std::move((*views)[position]));
  });
}

ExecResult<core::VectorIndexDescriptor> find_vector_index(const read::Snapshot& snapshot, std::string_view name) {
  for (const auto& index : snapshot.manifest().vector_indexes_)
    if (index.name_ == name) return index;
  return std::unexpected(ExecError(EvalError{fmt::format("no vector index named `{}`", name), cypher::Span{0, 0}}));
}

}  // namespace korvel::exec
