/*
 * Scans a node table while skipping row groups that the footer statistics rule out. Opening a
 * reader tests the row groups against the predicates, keeps those that may match and sets up a
 * batch stream over the selected columns; next() then pulls one checked batch at a time, and the
 * full scan collects them. Missing or incomparable statistics count as a possible match.
 * Predicates act on whole groups only, so batches can still hold rows that do not match, and
 * filtering those is left to the caller.
 */
#include "korvel/table/node_scan.h"
#include "korvel/table/node_checksum.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "korvel/base/result.h"
#include "korvel/table/node_scan_batches.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_stat_order.h"
#include "korvel/table/parquet_internal.h"
#include "korvel/table/parquet_stats.h"

namespace korvel::table {
namespace {

using core::StorageError;
using Kind = PropertyPredicate::Kind;

// Must not be zero: the IsNull test drops a group only on a null count of exactly 0.
constexpr std::uint64_t kNullCountUnknown = UINT64_MAX;

// Whether some value may be >= lit, judged by the maximum alone. With a maximum of 10, a literal
// of 10 passes and 11 fails; a missing or incomparable maximum passes.
bool ge_test(const core::PropertyColumnStats& stats, const core::StatScalar& lit) {
  return !stats.max_ || order_stat_scalars(*stats.max_, lit) != StatOrder::Less;
}
// The mirror of ge_test: some value may be <= lit unless the minimum is known to be greater.
bool le_test(const core::PropertyColumnStats& stats, const core::StatScalar& lit) {
  return !stats.min_ || order_stat_scalars(*stats.min_, lit) != StatOrder::Greater;
}

// leaf counts the Parquet schema's leaf columns, which is not the Arrow field index that
// selected_fields works with.
struct StatsSource {
  int leaf;
  core::DataType data_type;
};

// The predicates' property names that have a declared type and a leaf column to read statistics from.
std::map<std::string, StatsSource, std::less<>> statistics_sources(const OpenedNodeSst& table,
                                                                  const std::vector<PropertyPredicate>& predicates,
                                                                  const parquet::SchemaDescriptor& schema) {
  std::map<std::string, StatsSource, std::less<>> sources;
  for (const auto& predicate : predicates) {
    if (sources.contains(predicate.property_)) continue;
    auto def = std::find_if(table.label_.properties_.begin(), table.label_.properties_.end(),
                            [&](const core::PropertyDefRepr& d) { return d.name_ == predicate.property_; });
    // An undeclared property gets no source, so row_group_stats later leaves its bounds empty.
    if (def == table.label_.properties_.end()) continue;
    const std::string column = property_column_name(def->name_);
    for (int c = 0; c < schema.num_columns(); ++c)
      if (schema.Column(c)->name() == column) {
        sources.emplace(predicate.property_, StatsSource{c, def->data_type_});
        break;
      }
  }
  return sources;
}

core::PropertyColumnStats row_group_stats(const parquet::RowGroupMetaData& row_group, const std::string& name,
                                          const StatsSource* source) {
  core::PropertyColumnStats stats;
  stats.name_ = name;
  // Without a source or stored statistics only the name is filled in; the absent bounds then make
  // the predicate tests lean towards keeping the group.
  if (!source) return stats;
  auto chunk = row_group.ColumnChunk(source->leaf);
  auto statistics = chunk->is_stats_set() ? chunk->statistics() : nullptr;
  if (!statistics) return stats;
  stats.null_count_ = statistics->HasNullCount() ? static_cast<std::uint64_t>(statistics->null_count()) : kNullCountUnknown;
  stats.min_ = stat_scalar_from_parquet(*statistics, source->data_type, StatBound::Min);
  stats.max_ = stat_scalar_from_parquet(*statistics, source->data_type, StatBound::Max);
  return stats;
}

// Top-level fields to read, by index into the table's schema, ascending.
std::vector<int> selected_fields(const OpenedNodeSst& table, const std::optional<std::vector<std::string>>& projection) {
  const arrow::Schema& schema = *table.schema_;
  std::vector<int> fields;
  // No projection reads every field, while an empty one reads just the engine columns below.
  if (!projection) {
    for (int i = 0; i < schema.num_fields(); ++i) fields.push_back(i);
    return fields;
  }
  // These columns are read whatever the projection asks for; one that the table's schema lacks is
  // passed over.
  for (std::string_view engine : {kNodeIdColumn, kTombstoneColumn, kLsnColumn, kSchemaVersionColumn, kOverflowColumn,
                                  kLabelsColumn})
    if (int i = schema.GetFieldIndex(std::string(engine)); i >= 0) fields.push_back(i);
  for (const std::string& name : *projection) {
    const bool declared = std::any_of(table.label_.properties_.begin(), table.label_.properties_.end(),
                                      [&](const core::PropertyDefRepr& d) { return d.name_ == name; });
    // A projected name the label does not declare is dropped without an error.
    if (!declared) continue;
    if (int i = schema.GetFieldIndex(property_column_name(name)); i >= 0) fields.push_back(i);
  }
  // Puts the fields in table order and removes repeats: a projection that yields 7, 6, 7 becomes
  // 6, 7.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

}  // namespace

// False means that no row of the group can match; true only means that the statistics do not
// exclude it. A wrong false would silently lose rows, so each doubtful case has to answer true.
bool predicate_may_match_stats(const PropertyPredicate& predicate, const core::PropertyColumnStats& stats) {
  // Statistics of another property say nothing about this predicate.
  if (predicate.property_ != stats.name_) return true;
  const auto& lits = predicate.literals_;
  // A comparison without its literal cannot be judged: it may match.
  const bool needs_literal = predicate.kind_ != Kind::IsNull && predicate.kind_ != Kind::IsNotNull &&
                             predicate.kind_ != Kind::In;
  if (needs_literal && lits.empty()) return true;
  switch (predicate.kind_) {
    // The literal must lie within [min, max]. For bounds 3 and 9, a literal of 12 makes the second
    // comparison Greater and the group is dropped, while 9 gives Equal and keeps it.
    case Kind::Eq: {
      if (!stats.min_ || !stats.max_) return true;
      const StatOrder a = order_stat_scalars(*stats.min_, lits[0]);
      const StatOrder b = order_stat_scalars(lits[0], *stats.max_);
      if (a == StatOrder::Incomparable || b == StatOrder::Incomparable) return true;
      return a != StatOrder::Greater && b != StatOrder::Greater;
    }
    // Strict, unlike Le: with a minimum of 5, "< 5" drops the group and "<= 5" keeps it.
    case Kind::Lt: {
      if (!stats.min_) return true;
      const StatOrder o = order_stat_scalars(*stats.min_, lits[0]);
      return o == StatOrder::Less || o == StatOrder::Incomparable;
    }
    case Kind::Le:
      return le_test(stats, lits[0]);
    // The same strictness at the other end: the maximum has to exceed the literal.
    case Kind::Gt: {
      if (!stats.max_) return true;
      const StatOrder o = order_stat_scalars(*stats.max_, lits[0]);
      return o == StatOrder::Greater || o == StatOrder::Incomparable;
    }
    case Kind::Ge:
      return ge_test(stats, lits[0]);
    case Kind::IsNull:
      // When both bounds are absent there may have been no statistics at all, so the null count is
      // not relied on.
      return stats.null_count_ != 0 || (!stats.min_ && !stats.max_);
    case Kind::IsNotNull:
      return true;
    // An empty list matches nothing. Otherwise only the span of the literals is compared: for 2
    // and 50 against a group of 10 to 20 the spans overlap, so the group stays although neither
    // literal falls inside it.
    case Kind::In: {
      if (lits.empty()) return false;
      auto bounds = stat_scalar_bounds(lits);
      if (!bounds) return true;
      return ge_test(stats, bounds->first) && le_test(stats, bounds->second);
    }
  }
  return true;
}

struct NodeSstBatchReader::Impl {
  std::string path;  // of the table, named by every error
  std::int64_t declared_rows = 0;  // by the footer, in the row groups read
  std::int64_t decoded_rows = 0;
  std::unique_ptr<parquet::arrow::FileReader> file;
  // Declared after `file`, so it goes first: it reads through `file`.
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

// These are defaulted below Impl's definition because destroying an Impl needs the complete type.
NodeSstBatchReader::NodeSstBatchReader() = default;
NodeSstBatchReader::NodeSstBatchReader(NodeSstBatchReader&&) noexcept = default;
NodeSstBatchReader& NodeSstBatchReader::operator=(NodeSstBatchReader&&) noexcept = default;
NodeSstBatchReader::~NodeSstBatchReader() = default;

core::StorageResult<NodeSstBatchReader> NodeSstBatchReader::open(
    const OpenedNodeSst& table, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection) {
  auto reader = parquet_glue::open_arrow_reader(table.bytes_);
  if (!reader.ok()) return std::unexpected(node_table_read_error("parquet open", reader.status().ToString(), table.path_));
  // Refers into the footer that the reader owns, so it stays valid only while that reader lives.
  const parquet::FileMetaData& metadata = *(*reader)->parquet_reader()->metadata();

  std::vector<int> row_groups;
  auto pruned = parquet_glue::catching_parquet([&]() -> arrow::Status {
    const auto sources = statistics_sources(table, predicates, *metadata.schema());
    for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
      auto row_group = metadata.RowGroup(rg);
      bool keep = true;
      // The predicates are joined by AND: the first one that rules the group out settles it. With
      // no predicates every group is kept.
      for (const auto& predicate : predicates) {
        auto source = sources.find(predicate.property_);
        const auto stats = row_group_stats(*row_group, predicate.property_,
                                           source == sources.end() ? nullptr : &source->second);
        if (!predicate_may_match_stats(predicate, stats)) {
          keep = false;
          break;
        }
      }
      if (keep) row_groups.push_back(rg);
    }
    return arrow::Status::OK();
  });
  if (!pruned.ok()) return std::unexpected(node_table_read_error("parquet open", pruned.ToString(), table.path_));

  NodeSstBatchReader out;
  out.impl_ = std::make_unique<Impl>();
  // Nothing to read: without a batch stream, next() reports the end at once.
  if (row_groups.empty()) return out;
  // The Parquet reader selects by leaf column, so the top-level field indexes are translated
  // first.
  const std::vector<int> leaves = parquet_glue::leaves_of_fields((*reader)->manifest(), selected_fields(table, projection));
  auto batch_reader = parquet_glue::catching_parquet([&]() -> arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> {
    return (*reader)->GetRecordBatchReader(row_groups, leaves);
  });
  if (!batch_reader.ok()) return std::unexpected(node_table_read_error("parquet build", batch_reader.status().ToString(), table.path_));
  // Moving the owning pointer leaves the reader object where it is, so the batch stream and the
  // metadata reference above still hold.
  out.impl_->file = std::move(*reader);
  out.impl_->path = table.path_;
  // Counts the kept groups only, as pruned ones are never decoded: of groups with 100, 100 and 40
  // rows, pruning the second leaves 140 to expect.
  for (int rg : row_groups) out.impl_->declared_rows += metadata.RowGroup(rg)->num_rows();
  out.impl_->batches = std::move(*batch_reader);
  return out;
}

// A null batch marks the end of the table, and is not an error.
core::StorageResult<std::shared_ptr<arrow::RecordBatch>> NodeSstBatchReader::next() {
  std::shared_ptr<arrow::RecordBatch> batch;
  if (!impl_ || !impl_->batches) return batch;
  auto read = parquet_glue::catching_parquet([&]() -> arrow::Status { return impl_->batches->ReadNext(&batch); });
  if (!read.ok()) return std::unexpected(node_table_read_error("parquet read", read.ToString(), impl_->path));
  if (!batch) {
    // The stream is released before the count check, so a mismatch is reported once; a further
    // call answers with a null batch.
    impl_->batches.reset();
    KORVEL_TRY(check_decoded_row_count(impl_->decoded_rows, impl_->declared_rows, impl_->path));
    return batch;
  }
  KORVEL_TRY(check_decoded_batch(*batch, impl_->path));
  impl_->decoded_rows += batch->num_rows();
  return batch;
}

// Holds all the decoded batches in memory together, and an error midway discards those already
// read. When every group is pruned the result is an empty vector.
core::StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> scan_node_sst(
    const OpenedNodeSst& table, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection) {
  KORVEL_ASSIGN_OR_RETURN(NodeSstBatchReader reader, NodeSstBatchReader::open(table, predicates, projection));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader.next());
    if (!batch) return batches;
    batches.push_back(std::move(batch));
  }
}

}  // namespace korvel::table
