#include "korvel/table/node_table_layout.h"

#include <algorithm>

namespace korvel::table {
namespace {

// Node id, tombstone flag, LSN, schema version and the labels list's offset.
constexpr std::uint64_t kEngineColumnBytes = 16 + 1 + 8 + 8 + 4;

// Cuts a sequence of weighted rows into pieces of at most `max_rows` rows and `max_bytes` bytes.
class Cutter {
 public:
  Cutter(std::uint64_t max_rows, std::uint64_t max_bytes) : max_rows_(max_rows), max_bytes_(max_bytes) {}

  // True when row `weight` starts a new piece.
  bool starts_piece(std::uint64_t weight) {
    const bool cut = rows_ == 0 || rows_ >= max_rows_ || weight > max_bytes_ - std::min(bytes_, max_bytes_);
    if (cut) rows_ = 0, bytes_ = 0;
    ++rows_;
    bytes_ += weight;
    return cut;
  }

 private:
  std::uint64_t max_rows_;
  std::uint64_t max_bytes_;
  std::uint64_t rows_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::uint64_t node_row_bytes(const MemtableNodeRow& row) {
  return kEngineColumnBytes + (row.upsert_ ? row.upsert_->size() : 0);
}

NodeTableLayout plan_node_table(std::span<const MemtableNodeRow> rows, std::uint64_t group_rows,
                                std::uint64_t group_bytes) {
  NodeTableLayout layout;
  Cutter batches(kNodeBatchRows, kNodeBatchBytes);
  Cutter groups(group_rows, group_bytes);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t weight = node_row_bytes(rows[i]);
    total += weight;
    if (batches.starts_piece(weight)) layout.batch_starts_.push_back(i);
    if (groups.starts_piece(weight)) layout.group_starts_.push_back(i);
  }
  if (!rows.empty()) {
    const std::uint64_t mean = std::max<std::uint64_t>(1, total / rows.size());
    const std::uint64_t fit = static_cast<std::uint64_t>(kDataPageBytes) / mean;
    layout.write_batch_values_ = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(fit, 1, static_cast<std::uint64_t>(kWriteBatchSize)));
  }
  return layout;
}

}  // namespace korvel::table
