// The label scan of label_scan.cc, step for step (the versions of the nodes that carry the label
// somewhere, from the memtable, then every node table, the newest version per id, the label
// tested on it), keeping each version's properties as cells of per-name columns instead of a map
// per node. The rows of the tables are decoded side by side on the compute pool, a slice of rows
// into a piece each; the pieces are then joined in the order the view scan meets their rows, so the
// same version wins every tie.
#include "korvel/read/label_scan_columns.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include "korvel/base/parallel_for.h"
#include "korvel/base/populate_pages.h"
#include "korvel/base/result.h"
#include "korvel/read/label_candidates.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/row_group_reads.h"
#include "korvel/read/snapshot.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

struct PieceJob {
  ScanPiece piece;
  std::optional<StorageError> error;
};

using Pieces = std::vector<std::unique_ptr<PieceJob>>;

// The names a scan keeps: the projection's, when it has one.
struct KeptNames {
  explicit KeptNames(const std::optional<std::vector<std::string>>& names) {
    if (!names) return;
    names_ = *names;
    keep = [this](std::string_view name) { return std::ranges::find(names_, name) != names_.end(); };
    no_overflow = names_.empty();
  }
  KeptNames(const KeptNames&) = delete;

  std::unique_ptr<PieceJob> piece() const {
    auto job = std::make_unique<PieceJob>();
    job->piece.keep = keep;
    job->piece.no_overflow = no_overflow;
    return job;
  }

  std::vector<std::string> names_;
  core::PropertyNameFilter keep;
  bool no_overflow = false;
};

// The deadline and cancel flag of the calling thread, installed again on each pool task.
struct QueryScope {
  std::optional<ReadClock::time_point> deadline = current_read_deadline();
  const std::atomic<bool>* cancel = current_query_cancel();
};

// The rows of the ids in `wanted` that one table holds, a piece per slice of `batch_rows` rows, in
// table order, decoded side by side on the compute pool. The first error in row order wins.
StorageResult<void> decode_rows(const TableRowsOfIds& rows, const core::LabelDef& def, std::string_view scope,
                                std::span<const std::string> label_dict, std::span<const core::NodeId> wanted,
                                std::int64_t batch_rows, const KeptNames& kept, Pieces& pieces) {
  Batches batches;
  const std::int64_t slice = std::max<std::int64_t>(batch_rows, 1);
  for (const auto& batch : batches_in_table_order(rows)) {
    if (batch->num_rows() <= slice) {
      batches.push_back(batch);
      continue;
    }
    for (std::int64_t offset = 0; offset < batch->num_rows(); offset += slice)
      batches.push_back(batch->Slice(offset, std::min(slice, batch->num_rows() - offset)));
  }
  Pieces decoded(batches.size());
  const QueryScope query;
  base::parallel_for(batches.size(), 1, [&](std::size_t begin, std::size_t end) {
    const ScopedReadDeadline deadline(query.deadline);
    const ScopedQueryCancel cancel(query.cancel);
    for (std::size_t b = begin; b < end; ++b) {
      decoded[b] = kept.piece();
      auto added = add_table_rows(*batches[b], def, scope, label_dict, decoded[b]->piece, &wanted);
      if (!added) decoded[b]->error = std::move(added).error();
    }
  });
  for (auto& job : decoded)
    if (job->error) return std::unexpected(std::move(*job->error));
  for (auto& job : decoded) pieces.push_back(std::move(job));
  return {};
}

// Which row of the result each slot of each piece becomes (kNoRow: none), and the nodes.
struct Winners {
  std::vector<std::vector<std::size_t>> row_of;
  std::vector<ScannedNode> nodes;
};

bool ids_strictly_ascend(const Pieces& pieces) {
  const core::NodeId* last = nullptr;
  for (const auto& job : pieces)
    for (const auto& slot : job->piece.slots) {
      if (last != nullptr && !(*last < slot.id)) return false;
      last = &slot.id;
    }
  return true;
}

// `set_of[p][i]`: the result's label set of set i of piece p; `carries[s]`: set s holds the label.
Winners pick_winners(const Pieces& pieces, const std::vector<std::vector<std::uint32_t>>& set_of,
                     const std::vector<char>& carries) {
  Winners w;
  w.row_of.resize(pieces.size());
  auto keeps = [&](std::size_t p, const ScanSlot& s) {
    return s.labels != kDeletedVersion && carries[set_of[p][s.labels]];
  };
  auto node_of = [&](std::size_t p, const ScanSlot& s) {
    return ScannedNode{s.id, set_of[p][s.labels], s.lsn, s.schema_version};
  };
  if (ids_strictly_ascend(pieces)) {
    // One version per id, already in id order (a single table, or tables and memtable apart): each
    // piece numbers its own rows, side by side.
    std::vector<std::size_t> first_row(pieces.size() + 1, 0);
    base::parallel_for(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const auto& slots = pieces[p]->piece.slots;
        auto& rows = w.row_of[p];
        rows.assign(slots.size(), kNoRow);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < slots.size(); ++i)
          if (keeps(p, slots[i])) rows[i] = kept++;
        first_row[p + 1] = kept;
      }
    });
    for (std::size_t p = 0; p < pieces.size(); ++p) first_row[p + 1] += first_row[p];
    base::grow_populated(w.nodes, first_row.back());
    w.nodes.resize(first_row.back());
    base::parallel_for(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const auto& slots = pieces[p]->piece.slots;
        auto& rows = w.row_of[p];
        for (std::size_t i = 0; i < slots.size(); ++i)
          if (rows[i] != kNoRow) {
            rows[i] += first_row[p];
            w.nodes[rows[i]] = node_of(p, slots[i]);
          }
      }
    });
    return w;
  }
  // The general case: the versions of each id side by side, in the order met; the newest of each
  // id (the first met among equal LSNs) stands for it.
  struct Met {
    std::uint32_t piece;
    std::size_t slot;
  };
  auto slot = [&](const Met& m) -> const ScanSlot& { return pieces[m.piece]->piece.slots[m.slot]; };
  for (std::size_t p = 0; p < pieces.size(); ++p) w.row_of[p].assign(pieces[p]->piece.slots.size(), kNoRow);
  std::optional<Met> newest;
  auto settle = [&] {
    if (newest && keeps(newest->piece, slot(*newest))) {
      w.row_of[newest->piece][newest->slot] = w.nodes.size();
      w.nodes.push_back(node_of(newest->piece, slot(*newest)));
    }
  };
  auto visit = [&](const Met& m) {
    if (!newest || slot(*newest).id != slot(m).id) {
      settle();
      newest = m;
    } else if (slot(m).lsn > slot(*newest).lsn) {
      newest = m;
    }
  };
  auto piece_ascends = [&](const std::unique_ptr<PieceJob>& job) {
    const auto& slots = job->piece.slots;
    return std::adjacent_find(slots.begin(), slots.end(),
                              [](const ScanSlot& a, const ScanSlot& b) { return !(a.id < b.id); }) == slots.end();
  };
  if (std::all_of(pieces.begin(), pieces.end(), piece_ascends)) {
    // Each piece in id order (a table's rows; the memtable). Consecutive pieces that do not
    // overlap (the batches of one table) form one run; the runs are merged through a heap, an id
    // met in several runs taken in piece order, which is the order met.
    struct Cursor {
      Met at;
      std::size_t last_piece;  // the run's last piece
    };
    std::vector<Cursor> heads;
    for (std::size_t p = 0; p < pieces.size();) {
      std::size_t end = p + 1;
      auto last_id = [&](std::size_t q) -> const core::NodeId* {
        return pieces[q]->piece.slots.empty() ? nullptr : &pieces[q]->piece.slots.back().id;
      };
      const core::NodeId* tail = last_id(p);
      for (; end < pieces.size(); ++end) {
        const auto& slots = pieces[end]->piece.slots;
        if (slots.empty()) continue;
        if (tail != nullptr && !(*tail < slots.front().id)) break;
        tail = &slots.back().id;
      }
      for (std::size_t q = p; q < end; ++q)
        if (!pieces[q]->piece.slots.empty()) {
          heads.push_back({{static_cast<std::uint32_t>(q), 0}, end - 1});
          break;
        }
      p = end;
    }
    auto after = [&](const Cursor& a, const Cursor& b) {
      if (slot(a.at).id != slot(b.at).id) return slot(b.at).id < slot(a.at).id;
      return a.at.piece > b.at.piece;
    };
    std::make_heap(heads.begin(), heads.end(), after);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), after);
      Cursor& head = heads.back();
      visit(head.at);
      // The next version of the run: the next slot, or the first of the run's next non-empty piece.
      bool more = ++head.at.slot < pieces[head.at.piece]->piece.slots.size();
      while (!more && head.at.piece < head.last_piece) {
        ++head.at.piece;
        head.at.slot = 0;
        more = !pieces[head.at.piece]->piece.slots.empty();
      }
      if (more)
        std::push_heap(heads.begin(), heads.end(), after);
      else
        heads.pop_back();
    }
  } else {
    std::vector<Met> order;
    for (std::size_t p = 0; p < pieces.size(); ++p)
      for (std::size_t i = 0; i < pieces[p]->piece.slots.size(); ++i) order.push_back({static_cast<std::uint32_t>(p), i});
    std::stable_sort(order.begin(), order.end(), [&](const Met& a, const Met& b) { return slot(a).id < slot(b).id; });
    for (const Met& m : order) visit(m);
  }
  settle();
  return w;
}

// The kept cells of every piece, gathered by name (ascending by bytes), parts in piece order.
std::vector<ScannedPropertyColumn> gather_properties(Pieces& pieces, const std::vector<std::vector<std::size_t>>& row_of) {
  std::vector<std::vector<NamedCells>> named(pieces.size());
  base::parallel_for(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) named[p] = std::move(pieces[p]->piece.cells).finish(row_of[p]);
  });
  std::map<std::string, ScannedPropertyColumn, std::less<>> by_name;
  for (auto& columns : named)
    for (auto& column : columns) {
      auto it = by_name.find(column.name);
      if (it == by_name.end()) it = by_name.emplace(column.name, ScannedPropertyColumn{column.name, {}}).first;
      it->second.parts.push_back(std::move(column.cells));
    }
  std::vector<ScannedPropertyColumn> out;
  out.reserve(by_name.size());
  for (auto& [name, column] : by_name) out.push_back(std::move(column));
  // Each part in row order (it already is where its versions were met in id order), the parts
  // by their first row.
  auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
  base::parallel_for(out.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      auto& parts = out[c].parts;
      for (auto& part : parts)
        if (!std::is_sorted(part.begin(), part.end(), by_row)) std::sort(part.begin(), part.end(), by_row);
      std::sort(parts.begin(), parts.end(), [](const ScanCells& a, const ScanCells& b) { return a.front().first < b.front().first; });
      bool apart = true;
      for (std::size_t i = 1; i < parts.size() && apart; ++i) apart = parts[i - 1].back().first < parts[i].front().first;
      if (apart) continue;
      // Interleaved parts (versions not met in id order) are merged into one, once, so that the
      // readers of the column walk it straight.
      std::size_t cells = 0;
      for (const auto& part : parts) cells += part.size();
      ScanCells merged;
      merged.reserve(cells);
      for_each_cell(out[c], [&](std::size_t row, core::PropertyValue& value) { merged.emplace_back(row, std::move(value)); });
      parts.clear();
      parts.push_back(std::move(merged));
    }
  });
  return out;
}

}  // namespace

StorageResult<LabelScanColumns> scan_label_columns(const Snapshot& snapshot, std::string_view label,
                                                   const LabelScanColumnsOptions& options) {
  // Only the versions of nodes that carry the label somewhere take part (label_candidates.h).
  KORVEL_ASSIGN_OR_RETURN(const std::vector<core::NodeId> candidates, label_candidate_ids(snapshot, label));
  const std::span<const core::NodeId> all(candidates);
  const KeptNames kept(options.properties);
  Pieces pieces;
  pieces.push_back(kept.piece());
  KORVEL_TRY(add_memtable_versions(snapshot, pieces.back()->piece, &all));
  MemtableLsns in_memtable;
  for (const ScanSlot& slot : pieces.back()->piece.slots) in_memtable.add(slot.id, slot.lsn);

  const std::span<const std::string> label_dict = snapshot.label_dict();
  const auto& ssts = snapshot.manifest().ssts_;
  std::vector<core::NodeId> unreplaced;
  for (std::uint64_t position : snapshot.sst_index().all_node_ssts()) {
    const core::SstDescriptor& table = ssts[position];
    const std::span<const core::NodeId> covered =
        in_memtable.table_may_answer(covered_ids(all, table), table.max_lsn_, unreplaced);
    if (covered.empty()) continue;
    KORVEL_TRY(check_read_deadline());
    KORVEL_ASSIGN_OR_RETURN(TableRowsOfIds rows, table_rows_of_ids(snapshot, table, covered));
    const core::LabelDef def = snapshot.label_def_for_scope(table.scope_);
    KORVEL_TRY(decode_rows(rows, def, table.scope_, label_dict, covered, options.batch_rows, kept, pieces));
  }

  // The label sets of all pieces as one list.
  LabelScanColumns out;
  std::map<LabelSet, std::uint32_t> index;
  std::vector<std::vector<std::uint32_t>> set_of(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p)
    for (const LabelSet& set : pieces[p]->piece.label_sets.sets()) {
      auto [it, inserted] = index.try_emplace(set, static_cast<std::uint32_t>(out.label_sets.size()));
      if (inserted) out.label_sets.push_back(set);
      set_of[p].push_back(it->second);
    }
  std::vector<char> carries(out.label_sets.size());
  for (std::size_t s = 0; s < out.label_sets.size(); ++s) carries[s] = out.label_sets[s].contains(label);

  Winners winners = pick_winners(pieces, set_of, carries);
  out.nodes = std::move(winners.nodes);
  out.properties = gather_properties(pieces, winners.row_of);
  return out;
}

}  // namespace korvel::read
