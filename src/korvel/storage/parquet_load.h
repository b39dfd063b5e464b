// Bulk loads of nodes and edges from a Parquet file on the local file system into a writer
// session's pending batch: one upsert per row, read as Arrow record batches, committed after
// exactly every `commit_every` rows (never when it is 0). Rows staged after the last commit
// stay pending; a failure leaves every row staged before it staged and every commit made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/core/storage_error.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {

// Rows asked of the Parquet reader per record batch: `commit_every` when it is 1 to 8191, else 8192.
std::int64_t parquet_load_batch_size(std::uint64_t commit_every);

struct ParquetLoadOutcome {
  std::uint64_t rows = 0;     // rows staged by the load
  std::uint64_t commits = 0;  // commits the load made
  friend bool operator==(const ParquetLoadOutcome&, const ParquetLoadOutcome&) = default;
};

// Why a load stopped. `input` marks a fault of the file itself (not a regular file, unreadable,
// a bad column or value), which the caller can mend; anything else is the storage's own failure.
struct ParquetLoadError {
  core::StorageError error;
  bool input = false;
  std::string display() const { return error.display(); }
};
using ParquetLoadResult = std::expected<ParquetLoadOutcome, ParquetLoadError>;

// How a caller stops a load: `cancelled` is asked before each batch is staged, `claim` once the
// last row is staged; `cancelled` true or `claim` false stops the load. A stopped load drops what
// it staged since its last commit (the commits it made stay) and returns Timeout.
struct LoadStop {
  std::function<bool()> cancelled;
  std::function<bool()> claim;
};

// Required column `node_id` (FixedSizeBinary(16)); every other column is a property. Each row is
// an upsert of the node under `label` alone, schema version 1.
ParquetLoadResult load_parquet_nodes(WriterSession& session, std::string_view label,
                                     const std::string& path, std::uint64_t commit_every,
                                     const LoadStop& stop = {});

// Required columns `src` and `dst` (FixedSizeBinary(16)); every other column is a property. The
// endpoints are not looked up.
ParquetLoadResult load_parquet_edges(WriterSession& session, std::string_view edge_type,
                                     const std::string& path, std::uint64_t commit_every,
                                     const LoadStop& stop = {});

}  // namespace korvel::storage
