#include "korvel/table/node_row_pages.h"

#include <arrow/array.h>
#include <arrow/chunked_array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/table/node_reader_properties.h"
#include "korvel/table/node_row_groups.h"
#include "korvel/table/node_schema.h"
#include "korvel/table/node_checksum.h"
#include "korvel/table/parquet_internal.h"

namespace korvel::table {
namespace {

// A read that keeps more than one id page in this many is dense (see whole_when_dense).
constexpr std::size_t kDensePagesShare = 2;

// Which pages of each leaf the next read keeps, and where the kept ones start.
struct PageChoice {
  struct Leaf {
    std::int64_t rows_seen = 0;    // rows of the pages met so far
    std::int64_t first_kept = -1;  // row of the first kept page
    // First row and row count of each kept page, in order; -1 rows: the count is not known.
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
    bool counts_lost = false;      // a page without a row count was met: every later page is kept
    std::size_t seen_pages = 0;
  };
  // The ids looked for in the node_id leaf (ascending), and the rows (ascending) every other leaf
  // is cut to.
  std::span<const NodeIdBytes> ids;
  int id_leaf = -1;
  std::vector<std::int64_t> rows;
  std::vector<Leaf> leaves;
};

int compare_id(const NodeIdBytes& id, const std::string& bound) {
  const std::size_t n = std::min<std::size_t>(16, bound.size());
  const int c = n == 0 ? 0 : std::memcmp(id.data(), bound.data(), n);
  if (c != 0) return c;
  return bound.size() < 16 ? 1 : (bound.size() > 16 ? -1 : 0);
}

// Answers true for a page to skip.
bool skip_page(PageChoice& choice, int leaf, bool repeated, const parquet::DataPageStats& stats) {
  PageChoice::Leaf& state = choice.leaves[leaf];
  std::optional<std::int64_t> rows;
  if (stats.num_rows) rows = *stats.num_rows;
  else if (!repeated) rows = stats.num_values;
  const std::int64_t start = state.rows_seen;
  ++state.seen_pages;
  bool keep;
  if (state.counts_lost || !rows) {
    state.counts_lost = true;
    keep = true;
  } else if (leaf == choice.id_leaf) {
    const auto* s = stats.encoded_statistics;
    if (!s || !s->has_min || !s->has_max) {
      keep = true;
    } else {
      // Any id within the page's bounds keeps it.
      auto first = std::partition_point(choice.ids.begin(), choice.ids.end(),
                                        [&](const NodeIdBytes& id) { return compare_id(id, s->min()) < 0; });
      keep = first != choice.ids.end() && compare_id(*first, s->max()) <= 0;
    }
  } else {
    auto first = std::lower_bound(choice.rows.begin(), choice.rows.end(), start);
    keep = first != choice.rows.end() && *first < start + *rows;
  }
  if (rows) state.rows_seen += *rows;
  if (keep) {
    if (state.first_kept < 0) state.first_kept = start;
    state.kept.emplace_back(start, rows.value_or(-1));
  }
  return !keep;
}

class ChosenPagesRowGroup final : public parquet::RowGroupReader::Contents {
 public:
  ChosenPagesRowGroup(std::shared_ptr<parquet::RowGroupReader> inner, const parquet::ReaderProperties* properties,
                      PageChoice* choice)
      : inner_(std::move(inner)), properties_(properties), choice_(choice) {}

  std::unique_ptr<parquet::PageReader> GetColumnPageReader(int i) override {
    auto pages = inner_->GetColumnPageReader(i);
    const bool repeated = inner_->metadata()->schema()->Column(i)->max_repetition_level() > 0;
    PageChoice* choice = choice_;
    choice->leaves[i] = PageChoice::Leaf{};
    pages->set_data_page_filter(
        [choice, i, repeated](const parquet::DataPageStats& stats) { return skip_page(*choice, i, repeated, stats); });
    return pages;
  }
  const parquet::RowGroupMetaData* metadata() const override { return inner_->metadata(); }
  const parquet::ReaderProperties* properties() const override { return properties_; }

 private:
  std::shared_ptr<parquet::RowGroupReader> inner_;
  const parquet::ReaderProperties* properties_;
  PageChoice* choice_;
};

class ChosenPagesFile final : public parquet::ParquetFileReader::Contents {
 public:
  ChosenPagesFile(std::unique_ptr<parquet::ParquetFileReader::Contents> inner, parquet::ReaderProperties properties,
                  PageChoice* choice)
      : inner_(std::move(inner)), properties_(std::move(properties)), choice_(choice) {}

  void Close() override { inner_->Close(); }
  std::shared_ptr<parquet::RowGroupReader> GetRowGroup(int i) override {
    return std::make_shared<parquet::RowGroupReader>(
        std::make_unique<ChosenPagesRowGroup>(inner_->GetRowGroup(i), &properties_, choice_));
  }
  std::shared_ptr<parquet::FileMetaData> metadata() const override { return inner_->metadata(); }
  std::shared_ptr<parquet::PageIndexReader> GetPageIndexReader() override { return inner_->GetPageIndexReader(); }
  parquet::BloomFilterReader& GetBloomFilterReader() override { return inner_->GetBloomFilterReader(); }

 private:
  std::unique_ptr<parquet::ParquetFileReader::Contents> inner_;
  parquet::ReaderProperties properties_;
  PageChoice* choice_;
};

// A column a key-only read leaves out: nulls, or zeros for lsn, which readers take as a number.
arrow::Result<std::shared_ptr<arrow::Array>> missing_column(const arrow::Field& field, std::int64_t rows) {
  if (field.name() == kLsnColumn)
    return arrow::MakeArrayFromScalar(arrow::UInt64Scalar(0), rows, scan_memory_pool());
  return arrow::MakeArrayOfNull(field.type(), rows, scan_memory_pool());
}

std::shared_ptr<arrow::Array> single_chunk(const arrow::ChunkedArray& column) {
  if (column.num_chunks() == 1) return column.chunk(0);
  return nullptr;
}

// The row of the value at `index` of the kept pages of one leaf.
std::optional<std::int64_t> row_of_index(const PageChoice::Leaf& leaf, std::int64_t index) {
  for (const auto& [start, rows] : leaf.kept) {
    if (rows < 0 || index < rows) return start + index;  // unknown count: every page from here on was kept
    index -= rows;
  }
  return std::nullopt;
}

// The index among the kept pages' values of `row`, or nullopt when no kept page holds it.
std::optional<std::int64_t> index_of_row(const PageChoice::Leaf& leaf, std::int64_t row) {
  std::int64_t before = 0;
  for (const auto& [start, rows] : leaf.kept) {
    if (row < start) return std::nullopt;
    if (rows < 0 || row < start + rows) return before + (row - start);
    before += rows;
  }
  return std::nullopt;
}

// The row counts of the pages headers declare must add up to the footer's (which its checksum
// covers), and the kept pages must have decoded to as many values as they declare: a damaged
// header would otherwise point a read at the wrong row.
bool counts_hold(const PageChoice::Leaf& leaf, const arrow::Array& decoded, std::int64_t rows_in_group) {
  if (leaf.kept.empty()) return decoded.length() == 0 && leaf.rows_seen == rows_in_group;
  if (leaf.counts_lost) return leaf.first_kept + decoded.length() == rows_in_group;
  std::int64_t kept = 0;
  for (const auto& page : leaf.kept) kept += page.second;
  return leaf.rows_seen == rows_in_group && kept == decoded.length();
}

}  // namespace

core::StorageResult<std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>>> read_node_rows_from_pages(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file, const std::shared_ptr<parquet::FileMetaData>& metadata,
    int row_group, std::span<const NodeIdBytes> ids, std::string_view path, NodeColumns read_columns,
    bool whole_when_dense) {
  using Rows = std::vector<std::shared_ptr<arrow::RecordBatch>>;
  using Out = std::optional<Rows>;
  PageChoice choice;
  choice.ids = ids;
  choice.leaves.resize(static_cast<std::size_t>(metadata->num_columns()));

  std::unique_ptr<parquet::arrow::FileReader> reader;
  try {
    // The system allocator's pool, as scans use: a first read in a fresh process would otherwise
    // fault in fresh huge pages for every thread that decodes, which costs more than the decoding.
    parquet::ReaderProperties properties(scan_memory_pool());
    properties.set_page_checksum_verification(true);
    auto inner = parquet::ParquetFileReader::Contents::Open(file, properties, metadata);
    auto contents = std::make_unique<ChosenPagesFile>(std::move(inner), properties, &choice);
    auto parquet_reader = std::make_unique<parquet::ParquetFileReader>();
    parquet_reader->Open(std::move(contents));
    parquet::ArrowReaderProperties arrow_properties;
    arrow_properties.set_pre_buffer(false);
    auto made = parquet::arrow::FileReader::Make(scan_memory_pool(), std::move(parquet_reader), arrow_properties);
    if (!made.ok()) return std::unexpected(node_table_read_error("parquet build", made.status().ToString(), path));
    reader = std::move(*made);
  } catch (const std::exception& e) {
    return std::unexpected(node_table_read_error("parquet build", e.what(), path));
  }

  std::shared_ptr<arrow::Schema> schema;
  if (auto st = parquet_glue::catching_parquet([&] { return reader->GetSchema(&schema); }); !st.ok())
    return std::unexpected(node_table_read_error("parquet open", st.ToString(), path));
  const parquet::arrow::SchemaManifest& manifest = reader->manifest();
  const int id_field = schema->GetFieldIndex(std::string(kNodeIdColumn));
  if (id_field < 0) return Out{};

  // Every field must be one leaf, so that a field's kept pages are the leaf's.
  std::vector<int> leaf_of(static_cast<std::size_t>(schema->num_fields()), -1);
  for (int f = 0; f < schema->num_fields(); ++f) {
    const auto leaves = parquet_glue::leaves_of_fields(manifest, {f});
    if (leaves.size() != 1) return Out{};
    leaf_of[f] = leaves[0];
  }
  choice.id_leaf = leaf_of[id_field];
  const std::int64_t rows_in_group = metadata->RowGroup(row_group)->num_rows();

  auto read_field = [&](int field) -> core::StorageResult<std::shared_ptr<arrow::Array>> {
    std::shared_ptr<arrow::ChunkedArray> column;
    auto st = parquet_glue::catching_parquet([&] { return reader->RowGroup(row_group)->Column(field)->Read(&column); });
    if (!st.ok()) return std::unexpected(node_table_read_error("parquet read", st.ToString(), path));
    return single_chunk(*column);
  };

  KORVEL_ASSIGN_OR_RETURN(auto ids_array, read_field(id_field));
  if (!ids_array || ids_array->type_id() != arrow::Type::FIXED_SIZE_BINARY) return Out{};
  const auto& stored = static_cast<const arrow::FixedSizeBinaryArray&>(*ids_array);
  if (stored.byte_width() != 16) return Out{};
  // Rows of a node table ascend strictly by id, so each id is found by halving.
  std::vector<std::int64_t> found;  // index in the kept id pages of each id present
  for (const NodeIdBytes& id : ids) {
    std::int64_t first = 0;
    std::int64_t count = stored.length();
    while (count > 0) {
      const std::int64_t half = count / 2;
      if (std::memcmp(stored.GetValue(first + half), id.data(), 16) < 0) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    if (first < stored.length() && std::memcmp(stored.GetValue(first), id.data(), 16) == 0) found.push_back(first);
  }
  // Page headers are not covered by the page checksums: an id missing from pages that header
  // statistics chose is no proof of absence, so that answer is left to the whole-group read.
  const PageChoice::Leaf& id_pages = choice.leaves[choice.id_leaf];
  if (found.size() < ids.size() && id_pages.kept.size() != id_pages.seen_pages) return Out{};
  if (!counts_hold(id_pages, *ids_array, rows_in_group)) return Out{};
  // Most of the group's pages hold a wanted id: reading them one column at a time is no cheaper
  // than decoding the group whole.
  if (whole_when_dense && id_pages.kept.size() * kDensePagesShare > id_pages.seen_pages) return Out{};
  if (found.empty()) return Out{Rows{}};
  for (std::int64_t index : found) {
    const auto row = row_of_index(choice.leaves[choice.id_leaf], index);
    if (!row) return Out{};
    choice.rows.push_back(*row);
  }

  // The rows as runs of neighbours, each cut from every column as one slice.
  struct Run {
    std::size_t first = 0;  // into found / choice.rows
    std::int64_t length = 0;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!runs.empty() && choice.rows[i] == choice.rows[i - 1] + 1 && found[i] == found[i - 1] + 1)
      ++runs.back().length;
    else
      runs.push_back(Run{i, 1});
  }
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> cells(runs.size(),
                                                                std::vector<std::shared_ptr<arrow::Array>>(schema->num_fields()));
  for (std::size_t r = 0; r < runs.size(); ++r) cells[r][id_field] = ids_array->Slice(found[runs[r].first], runs[r].length);
  for (int f = 0; f < schema->num_fields(); ++f) {
    if (f == id_field) continue;
    if (!is_node_column_read(schema->field(f)->name(), read_columns)) {
      for (std::size_t r = 0; r < runs.size(); ++r) {
        auto nulls = missing_column(*schema->field(f), runs[r].length);
        if (!nulls.ok()) return std::unexpected(node_table_read_error("parquet read", nulls.status().ToString(), path));
        cells[r][f] = *nulls;
      }
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(auto array, read_field(f));
    if (!array) return Out{};
    const PageChoice::Leaf& leaf = choice.leaves[leaf_of[f]];
    if (!counts_hold(leaf, *array, rows_in_group)) return Out{};
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      const auto at = index_of_row(leaf, choice.rows[run.first]);
      const auto last = index_of_row(leaf, choice.rows[run.first + static_cast<std::size_t>(run.length) - 1]);
      // A run's rows lie on kept pages, so their values are neighbours too; anything else is damage
      // the whole-group read reports.
      if (!at || !last || *last - *at != run.length - 1 || *last >= array->length()) return Out{};
      cells[r][f] = array->Slice(*at, run.length);
    }
  }
  Rows rows;
  for (std::size_t r = 0; r < runs.size(); ++r)
    rows.push_back(arrow::RecordBatch::Make(schema, runs[r].length, std::move(cells[r])));
  return Out{std::move(rows)};
}

bool is_node_column_read(std::string_view name, NodeColumns columns) {
  if (columns == NodeColumns::kAll) return true;
  if (name == kLsnColumn) return columns == NodeColumns::kKeys;
  return name == kNodeIdColumn || name == kTombstoneColumn || name == kLabelsColumn || name == kSchemaVersionColumn;
}

core::StorageResult<std::shared_ptr<arrow::RecordBatch>> widen_with_nulls(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                         const std::shared_ptr<arrow::Schema>& schema) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) {
    if (auto column = batch->GetColumnByName(field->name())) {
      columns.push_back(std::move(column));
      continue;
    }
    auto nulls = missing_column(*field, batch->num_rows());
    if (!nulls.ok()) return std::unexpected(node_table_read_error("parquet read", nulls.status().ToString(), "<in-memory>"));
    columns.push_back(std::move(*nulls));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

}  // namespace korvel::table
