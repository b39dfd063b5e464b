#include "korvel/exec/rows/part_pipeline.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "korvel/base/parallel_for.h"
#include "korvel/core/profile.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/exec/rows/aggregate_run.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/read/read_deadline.h"

namespace korvel::exec {
namespace {

// Source rows per part: a part's rows over two or three hops stay in the tens of MiB.
constexpr std::size_t kPartRows = 1024;

bool is_label_scan(const plan::LogicalPlan& p) { return p.is<plan::NodeScan>(); }

bool items_cannot_fail(const plan::Project& project, const Params& params) {
  return std::ranges::all_of(project.items_,
                             [&](const plan::ProjectItem& item) { return cannot_fail(item.expr_, params); });
}

// A join whose probe side may run a part at a time: without residual, on keys that cannot fail
// (the build side's are read before any part, the probe side's in part order).
bool joins_in_parts(const plan::HashJoin& join, const Params& params) {
  if (join.residual_ || join.keys_.empty()) return false;
  return std::ranges::all_of(join.keys_, [&](const plan::JoinKey& key) {
    return cannot_fail(key.first, params) && cannot_fail(key.second, params);
  });
}

// The sink's input, when the sink is one.
const plan::LogicalPlan* sink_input(const plan::LogicalPlan& sink) {
  if (const auto* op = std::get_if<plan::Aggregate>(&sink.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Project>(&sink.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Distinct>(&sink.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::TopN>(&sink.node_); op && !op->sort_keys_.empty()) return op->input_.get();
  return nullptr;
}

}  // namespace

std::optional<PartPipeline> part_pipeline(const plan::LogicalPlan& sink, const Params& params) {
  const plan::LogicalPlan* at = sink_input(sink);
  if (at == nullptr || current_row_cap() || general_operators_only()) return std::nullopt;
  // From the sink down; reversed at the end.
  std::vector<const plan::LogicalPlan*> steps;
  const plan::LogicalPlan* build = nullptr;
  for (;;) {
    if (const auto* join = std::get_if<plan::HashJoin>(&at->node_); join && !build && joins_in_parts(*join, params)) {
      steps.push_back(at);
      build = join->left_.get();
      at = join->right_.get();
    } else if (const auto* hop = std::get_if<plan::Expand>(&at->node_)) {
      steps.push_back(at);
      at = hop->input_.get();
    } else if (const auto* filter = std::get_if<plan::Filter>(&at->node_); filter && !is_label_scan(*filter->input_)) {
      steps.push_back(at);
      at = filter->input_.get();
    } else if (const auto* project = std::get_if<plan::Project>(&at->node_); project && !project->distinct_) {
      steps.push_back(at);
      at = project->input_.get();
    } else {
      break;
    }
  }
  std::ranges::reverse(steps);
  // A hop above the first resolves its range at its first part: only a range without parameters,
  // which cannot fail, may come later than the whole run would resolve it.
  bool hops = false;
  for (const plan::LogicalPlan* step : steps) {
    if (const auto* hop = std::get_if<plan::Expand>(&step->node_)) {
      if (hops && hop->var_length_ && (hop->var_length_->min_parameter_ || hop->var_length_->max_parameter_))
        return std::nullopt;
      hops = true;
    } else if (const auto* filter = std::get_if<plan::Filter>(&step->node_)) {
      if (!cannot_fail(filter->predicate_, params)) return std::nullopt;
    } else if (std::holds_alternative<plan::HashJoin>(step->node_)) {
      continue;
    } else if (!items_cannot_fail(std::get<plan::Project>(step->node_), params)) {
      return std::nullopt;
    }
  }
  if (!hops) return std::nullopt;
  // A TopN's keys are evaluated part by part (and only as far as they decide), before the parts after them.
  if (const auto* top = std::get_if<plan::TopN>(&sink.node_);
      top && !std::ranges::all_of(top->sort_keys_, [&](const plan::SortKey& k) { return cannot_fail(k.expr_, params); }))
    return std::nullopt;
  // A DISTINCT projection's items are evaluated part by part, before the parts after them.
  if (const auto* project = std::get_if<plan::Project>(&sink.node_); project && !items_cannot_fail(*project, params))
    return std::nullopt;
  return PartPipeline{at, std::move(steps), build};
}

namespace {

// The join among the steps, shared by every lane: its build rows bucketed, and their keys for the
// hop right under it to leave out targets no build row joins.
struct PartJoin {
  std::optional<JoinTable> table;
  std::shared_ptr<const JoinKeySet> keys;
};

// The hops of one run over parts, each started when its first part comes.
class Lane {
 public:
  // `first`: the lane whose hops count the targets they ask for with this one's (none for itself).
  Lane(const std::vector<const plan::LogicalPlan*>& steps, const ExecutionContext& cx, const PartJoin& join,
       Lane* first = nullptr)
      : steps_(steps), cx_(cx), join_(join), first_(first), runs_(steps.size()) {}

  ExecResult<ExpandRun*> run_of(std::size_t i) {
    if (runs_[i]) return &*runs_[i];
    // The first lane's hop starts first, so every lane's shares its count of targets.
    Lane& first = first_ != nullptr ? *first_ : *this;
    ExpandRun* together = nullptr;
    {
      const std::lock_guard lock(first.start_mu_);
      KORVEL_ASSIGN_OR_RETURN(together, first.start(i));
    }
    if (&first == this) return together;
    KORVEL_ASSIGN_OR_RETURN(ExpandRun * run, start(i));
    run->count_targets_with(*together);
    return run;
  }

  // Step `i` over a part's rows. The rows between two steps are charged while they live, the last
  // step's until the caller releases `held`; `peak` is the most held at once.
  ExecResult<RowList> step(std::size_t i, RowList rows, std::uint64_t& held, std::uint64_t& peak) {
    const plan::LogicalPlan& step = *steps_[i];
    ExecResult<RowList> next;
    if (std::holds_alternative<plan::Expand>(step.node_)) {
      const core::ScopedProfileSpan span("walker::execute_expand");  // as a hop run whole records it
      KORVEL_ASSIGN_OR_RETURN(ExpandRun * run, run_of(i));
      next = run->rows(std::move(rows));
    } else if (std::holds_alternative<plan::HashJoin>(step.node_)) {
      next = join_probe_rows(*join_.table, rows, cx_.params);
    } else if (const auto* filter = std::get_if<plan::Filter>(&step.node_)) {
      next = filter_rows(std::move(rows), filter->predicate_, cx_.params);
    } else {
      next = project_rows(std::move(rows), std::get<plan::Project>(step.node_), cx_.params);
    }
    release_query_memory(held);
    held = 0;
    if (!next) return std::unexpected(std::move(next).error());
    held = estimate_rows_bytes(*next);
    peak = std::max(peak, held);
    if (auto charged = charge_query_memory(held); !charged) {
      held = 0;
      return std::unexpected(std::move(charged).error());
    }
    return next;
  }

  // A part's rows through every step (see step).
  ExecResult<RowList> steps(RowList rows, std::uint64_t& held, std::uint64_t& peak) {
    held = 0;
    for (std::size_t i = 0; i < steps_.size() && !rows.empty(); ++i) {
      KORVEL_ASSIGN_OR_RETURN(rows, step(i, std::move(rows), held, peak));
    }
    return rows;
  }

 private:
  ExecResult<ExpandRun*> start(std::size_t i) {
    if (!runs_[i]) {
      const bool under_join = i + 1 < steps_.size() && std::holds_alternative<plan::HashJoin>(steps_[i + 1]->node_);
      const cypher::Expr* target_test = i + 1 < steps_.size() ? filter_on_targets(*steps_[i + 1], *steps_[i], cx_.params)
                                                              : nullptr;
      KORVEL_ASSIGN_OR_RETURN(ExpandRun run, ExpandRun::start(std::get<plan::Expand>(steps_[i]->node_), cx_.snapshot,
                                                              cx_.params, cx_.referenced, target_test,
                                                              under_join ? join_.keys : nullptr));
      runs_[i].emplace(std::move(run));
    }
    return &*runs_[i];
  }

  const std::vector<const plan::LogicalPlan*>& steps_;
  const ExecutionContext& cx_;
  const PartJoin& join_;
  Lane* first_;
  std::mutex start_mu_;  // guards runs_ while other lanes may start this lane's hops
  std::vector<std::optional<ExpandRun>> runs_;
};

using Lanes = std::vector<std::unique_ptr<Lane>>;

// The rows a run over parts starts from: a list of rows, or a label's nodes that pass a scan's
// tests, whose rows each part builds from the label's columns on its own thread (the list of rows
// is then never built whole, nor freed whole by the query's thread).
class PartSource {
 public:
  explicit PartSource(RowList rows) : rows_(std::move(rows)) {}
  PartSource(ColumnScan columns, std::vector<std::uint32_t> nodes)
      : columns_(std::move(columns)), nodes_(std::move(nodes)) {}

  std::size_t size() const { return columns_ ? nodes_.size() : rows_.size(); }
  std::size_t parts() const { return (size() + kPartRows - 1) / kPartRows; }

  // Part `part`: built from the columns, or moved out of the rows, or copied (`copy`) for a part
  // that runs on another thread: rows freed on a thread other than the one that allocated them
  // contend on the allocator's locks, and the copies cost less than that.
  RowList part(std::size_t part, bool copy = false) {
    const std::size_t begin = part * kPartRows;
    const std::size_t end = std::min(size(), begin + kPartRows);
    if (columns_) {
      RowList out;
      out.reserve(end - begin);
      for (std::size_t k = begin; k < end; ++k) out.push_back(columns_->row(nodes_[k]));
      return out;
    }
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = rows_.begin() + static_cast<std::ptrdiff_t>(end);
    if (copy) return RowList(first, last);
    return RowList(std::make_move_iterator(first), std::make_move_iterator(last));
  }

 private:
  RowList rows_;
  std::optional<ColumnScan> columns_;
  std::vector<std::uint32_t> nodes_;  // positions among the label's nodes, in scan order
};

// The source of a pipeline that scans it itself: the label's passing nodes where its columns
// answer the scan and its Filters, else the rows the source gives run as a child would run. (No
// pipeline runs under a row cap or the general operators alone.)
ExecResult<PartSource> scanned_source(const plan::LogicalPlan& source, const ExecutionContext& cx) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<ColumnScan> columns, column_scan(source, {}, cx.snapshot));
  if (columns) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, columns->passing(cx.params));
    std::vector<std::uint32_t> nodes;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i]) nodes.push_back(static_cast<std::uint32_t>(i));
    return PartSource(std::move(*columns), std::move(nodes));
  }
  KORVEL_ASSIGN_OR_RETURN(RowList rows, walker::execute(source, cx.snapshot, cx.params, cx.outer, cx.referenced,
                                                        cx.procedures));
  return PartSource(std::move(rows));
}

// What the rows of some consecutive parts hand the sink: their own first distinct rows, or their
// own fold.
struct Piece {
  RowList rows;
  std::unique_ptr<AggregateRun> folded;
};

// The operator the pieces go into: an aggregate, a TopN (which keeps the first `top_rows` rows in
// its order: its SKIP and LIMIT together), or else distinct rows.
struct SinkOp {
  const plan::Aggregate* aggregate = nullptr;
  const plan::TopN* top = nullptr;
  std::uint64_t top_rows = 0;
  bool every_row = false;  // a projection without DISTINCT: its rows, in order
  // An aggregate whose runs over parts cannot be merged (a sum or an average, which may add floats):
  // the parts' rows are folded into it in order, on one thread, as they come.
  bool folds_in_order = false;
};

// Where the pieces of a run over consecutive parts go, in part order: the query's own distinct
// rows, aggregate or first rows, or those of a part split again, which become a piece themselves.
// A TopN's first rows of the parts so far, followed by a later part's, give the first rows of
// both in the TopN's order, ties in the order of the whole run. An aggregate folded in order is
// the query's own sink only (`whole`): a part's sink keeps its rows for it.
class Sink {
 public:
  Sink(const SinkOp& op, const Params& params, bool whole = false)
      : op_(op), params_(params), keeps_rows_(op.folds_in_order && !whole) {
    if (op.aggregate != nullptr && !keeps_rows_)
      folded_ = std::make_unique<AggregateRun>(op.aggregate->group_keys_, op.aggregate->aggregates_, params);
  }
  ExecResult<void> take(Piece piece) {
    if (folded_ && piece.folded) return folded_->merge(std::move(*piece.folded));
    if (folded_) return folded_->add(piece.rows);
    if (op_.top) return keep_first(std::move(piece.rows));
    if (op_.every_row || keeps_rows_) return keep_all(std::move(piece.rows));
    return distinct_.add(std::move(piece.rows));
  }
  // The rows that leave the last step, projected first under a DISTINCT projection.
  ExecResult<void> add(RowList rows, const plan::Project* project, const Params& params) {
    if (folded_) return folded_->add(rows);
    if (keeps_rows_) return keep_all(std::move(rows));
    if (op_.top) return keep_first(std::move(rows));
    if (project != nullptr) {
      KORVEL_ASSIGN_OR_RETURN(rows, project_each_row(std::move(rows), *project, params));
    }
    if (op_.every_row) return keep_all(std::move(rows));
    return distinct_.add(std::move(rows));
  }
  // The same of rows read in place, as a part of rows split before the sink gives them: an
  // aggregate folds them and a TopN copies the rows it keeps; the others take copies.
  ExecResult<void> add_view(std::span<const core::Row> rows, const plan::Project* project, const Params& params) {
    if (folded_) return folded_->add(rows);
    if (op_.top) {
      KORVEL_ASSIGN_OR_RETURN(RowList kept, top_k_of_rows(rows, op_.top->sort_keys_, params_, op_.top_rows));
      return keep_first(std::move(kept));
    }
    return add(RowList(rows.begin(), rows.end()), project, params);
  }
  Piece into_piece() && {
    if (folded_) return Piece{{}, std::move(folded_)};
    if (op_.top || op_.every_row || keeps_rows_) return Piece{std::move(first_), nullptr};
    return Piece{std::move(distinct_).finish(), nullptr};
  }
  ExecResult<RowList> finish() && {
    if (folded_) return folded_->finish();
    if (op_.top) return top_k_rows(std::move(first_), op_.top->sort_keys_, params_, op_.top_rows);
    if (op_.every_row) return std::move(first_);
    return std::move(distinct_).finish();
  }

 private:
  ExecResult<void> keep_all(RowList rows) {
    append_rows(first_, std::move(rows));
    return {};
  }
  ExecResult<void> keep_first(RowList rows) {
    append_rows(first_, std::move(rows));
    if (first_.size() > op_.top_rows) {
      KORVEL_ASSIGN_OR_RETURN(first_, top_k_rows(std::move(first_), op_.top->sort_keys_, params_, op_.top_rows));
    }
    return {};
  }

  const SinkOp& op_;
  const Params& params_;
  bool keeps_rows_;
  std::unique_ptr<AggregateRun> folded_;
  DistinctRun distinct_;
  RowList first_;
};

// Runs the steps over parts side by side on the compute pool, each part on a lane of its own (hops
// started for it, counting targets with the query's lane). A part whose rows grow past kSplitRows
// at a hop is split again, its rows run on in parts side by side. Parts go a wave at a time, and
// each wave's pieces reach the sink in part order: under a DISTINCT a part's own first rows, under
// an aggregate a part's own fold, which DistinctRun::add and AggregateRun::merge take as one run
// over all parts would (under an aggregate folded in order, the part's rows, folded by the query's
// thread). The first error in part order wins, as it would have stopped that run. A part's rows
// are built and freed on the thread that ran it: only its distinct rows or its groups cross to
// another thread (or the rows of an aggregate folded in order).
class SideBySide {
 public:
  SideBySide(const std::vector<const plan::LogicalPlan*>& steps, const plan::Project* project,
             const SinkOp& sink_op, const ExecutionContext& cx, const PartJoin& join, Lane& first)
      : steps_(steps), project_(project), sink_op_(sink_op), cx_(cx), join_(join), first_(first) {}

  // `rows` (entering step `step`) in parts of kPartRows, their pieces into `sink` in order.
  ExecResult<void> run(PartSource& rows, std::size_t step, Sink& sink) {
    return run_parts(rows.parts(), sink, [&](std::size_t part, Lane& lane, std::uint64_t& peak) {
      return piece_of(lane, rows.part(part, /*copy=*/true), step, peak);
    });
  }

 private:
  // The pieces of `parts` parts into `sink` in order, `piece(part, lane, peak)` making each.
  template <class PieceOfPart>
  ExecResult<void> run_parts(std::size_t parts, Sink& sink, PieceOfPart&& piece) {
    const std::size_t width = base::compute_pool().size() + 1;
    struct Done {
      std::optional<ExecResult<Piece>> piece;
      std::uint64_t peak = 0;
      std::exception_ptr thrown;
    };
    for (std::size_t first = 0; first < parts; first += width) {
      KORVEL_TRY(check_deadline());
      const std::size_t wave = std::min(width, parts - first);
      std::vector<Done> done(wave);
      query_parallel_for(wave, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
          Done& d = done[j];
          try {
            Lane* lane = acquire();
            d.piece.emplace(piece(first + j, *lane, d.peak));
            release(lane);
          } catch (...) {
            d.thrown = std::current_exception();
          }
        }
      });
      std::uint64_t held = 0;
      for (const Done& d : done) held += d.peak;
      // The parts of a wave were held at once: charged together, as the budget sees them.
      auto charged = charge_query_memory(held);
      release_query_memory(held);
      if (!charged) return std::unexpected(std::move(charged).error());
      for (Done& d : done) {
        if (d.thrown) std::rethrow_exception(d.thrown);
        if (!*d.piece) return std::unexpected(std::move(*d.piece).error());
        KORVEL_TRY(sink.take(std::move(**d.piece)));
      }
    }
    return {};
  }

  // `rows`, which leave the last step, into `sink` in parts side by side, each read in place: a
  // part's sink copies only what it keeps, and every row is freed by the thread that made it.
  ExecResult<void> run_sink(const RowList& rows, Sink& sink) {
    return run_parts((rows.size() + kPartRows - 1) / kPartRows, sink,
                     [&](std::size_t part, Lane&, std::uint64_t&) -> ExecResult<Piece> {
                       const std::size_t begin = part * kPartRows;
                       const std::span<const core::Row> view(rows.data() + begin,
                                                             std::min(rows.size() - begin, kPartRows));
                       Sink part_sink(sink_op_, cx_.params);
                       KORVEL_TRY(part_sink.add_view(view, project_, cx_.params));
                       return std::move(part_sink).into_piece();
                     });
  }

  // Rows past this many at a hop's output are split into parts again.
  static constexpr std::size_t kSplitRows = 4 * kPartRows;
  // Rows past this many after the last step reach the sink in parts side by side.
  static constexpr std::size_t kSinkSplitRows = 16 * kPartRows;

  // One part from step `step` on, through every step to its piece.
  ExecResult<Piece> piece_of(Lane& lane, RowList rows, std::size_t step, std::uint64_t& peak) {
    std::uint64_t held = 0;
    for (std::size_t i = step; i <= steps_.size() && !rows.empty(); ++i) {
      // Before the sink only many rows are split again: each part copies its rows. A part folded in
      // order is never split: its rows would wait whole for the parts before it.
      if (i > step && !sink_op_.folds_in_order && rows.size() > (i < steps_.size() ? kSplitRows : kSinkSplitRows)) {
        release_query_memory(held);
        Sink sink(sink_op_, cx_.params);
        if (i == steps_.size()) {
          KORVEL_TRY(run_sink(rows, sink));
        } else {
          PartSource split(std::move(rows));
          KORVEL_TRY(run(split, i, sink));
        }
        return std::move(sink).into_piece();
      }
      if (i == steps_.size()) break;
      KORVEL_ASSIGN_OR_RETURN(rows, lane.step(i, std::move(rows), held, peak));
    }
    Sink part(sink_op_, cx_.params);
    auto added = part.add(std::move(rows), project_, cx_.params);
    release_query_memory(held);
    if (!added) return std::unexpected(std::move(added).error());
    return std::move(part).into_piece();
  }

  Lane* acquire() {
    const std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Lane* lane = free_.back();
      free_.pop_back();
      return lane;
    }
    lanes_.push_back(std::make_unique<Lane>(steps_, cx_, join_, &first_));
    return lanes_.back().get();
  }
  void release(Lane* lane) {
    const std::lock_guard lock(mu_);
    free_.push_back(lane);
  }

  const std::vector<const plan::LogicalPlan*>& steps_;
  const plan::Project* project_;
  const SinkOp& sink_op_;
  const ExecutionContext& cx_;
  const PartJoin& join_;
  Lane& first_;
  std::mutex mu_;
  Lanes lanes_;
  std::vector<Lane*> free_;
};

}  // namespace

bool scans_in_parts(const plan::LogicalPlan& source) {
  std::vector<const cypher::Expr*> filters;
  return label_scan_under(source, filters) != nullptr;
}

ExecResult<RowList> run_part_pipeline(const plan::LogicalPlan& sink_plan, const PartPipeline& pipeline,
                                      RowList source_rows, RowList build_rows, std::uint64_t top_rows,
                                      const ExecutionContext& cx) {
  const core::ScopedProfileSpan span("walker::execute_part_pipeline");
  const std::vector<const plan::LogicalPlan*>& steps = pipeline.steps;
  // The sink: an aggregate, a TopN's first rows, or the distinct rows (of a projection's rows).
  const auto* project = std::get_if<plan::Project>(&sink_plan.node_);
  const auto* aggregate_op = std::get_if<plan::Aggregate>(&sink_plan.node_);
  const SinkOp sink_op{aggregate_op, std::get_if<plan::TopN>(&sink_plan.node_), top_rows,
                       project != nullptr && !project->distinct_,
                       aggregate_op != nullptr && !AggregateRun::mergeable(aggregate_op->aggregates_)};
  Sink sink(sink_op, cx.params, /*whole=*/true);
  // The source runs here when the pipeline scans it, where it would have run as the last child.
  KORVEL_ASSIGN_OR_RETURN(PartSource source, pipeline.scans_source ? scanned_source(*pipeline.source, cx)
                                                                   : PartSource(std::move(source_rows)));
  PartJoin join;
  if (pipeline.build) {
    const auto joined = std::ranges::find_if(
        steps, [](const plan::LogicalPlan* step) { return std::holds_alternative<plan::HashJoin>(step->node_); });
    const plan::HashJoin& op = std::get<plan::HashJoin>((*joined)->node_);
    // The hop right under the join tests its targets' keys against the build rows, as it does
    // under a join run whole.
    if (joined != steps.begin()) join.keys = join_keys_on_targets(**joined, **(joined - 1), build_rows, cx.params);
    KORVEL_ASSIGN_OR_RETURN(JoinTable table, JoinTable::build(std::move(build_rows), op.keys_, /*first_side=*/true,
                                                              cx.params));
    join.table.emplace(std::move(table));
  }
  Lane lane(steps, cx, join);
  if (base::compute_pool().size() > 0) {
    SideBySide parts(steps, project, sink_op, cx, join, lane);
    KORVEL_TRY(parts.run(source, 0, sink));
  } else {
    // One part after another, each into the sink.
    for (std::size_t part = 0; part < source.parts(); ++part) {
      KORVEL_TRY(check_deadline());
      std::uint64_t held = 0;
      std::uint64_t peak = 0;
      KORVEL_ASSIGN_OR_RETURN(RowList rows, lane.steps(source.part(part), held, peak));
      auto added = sink.add(std::move(rows), project, cx.params);
      release_query_memory(held);
      if (!added) return std::unexpected(std::move(added).error());
    }
  }
  // A hop no part reached resolves its range now, as a run over no rows does.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (std::holds_alternative<plan::Expand>(steps[i]->node_)) KORVEL_TRY(lane.run_of(i));
  return std::move(sink).finish();
}

}  // namespace korvel::exec
