// Writes the edges of one edge type in one direction, sorted by key and partner, into the bytes of
// one edge table, with the statistics a manifest records for it and its key bloom filter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/schema.h"
#include "korvel/core/table_stats.h"
#include "korvel/table/bloom.h"
#include "korvel/table/edge_write_columns.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/prop_stream_writer.h"

namespace korvel::table {

enum class EdgeDirection : std::uint8_t { Forward = 0, Inverse = 1 };

// One edge as the writer takes it.
struct EdgeSstRecord {
  // One slot per property the edge type declares, in declaration order: the tagged property JSON
  // of the edge's value, or nothing.
  std::vector<std::optional<std::string>> declared;
  // JSON object of the properties without a declared slot, or nothing.
  std::optional<std::string> overflow_json;
  core::NodeId key_id;   // source in a forward table, destination in an inverse one
  core::NodeId partner;  // the other end
  std::uint64_t lsn = 0;
  bool tombstone = false;
};

struct EdgeSstWriteResult {
  base::Bytes bytes;
  std::uint64_t key_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t tombstone_count = 0;
  core::NodeId min_key;  // all zero without keys
  core::NodeId max_key;
  std::uint64_t min_lsn = 0;  // both 0 without edges
  std::uint64_t max_lsn = 0;
  core::DegreeHistogram degree_histogram;
  std::uint64_t schema_version_min = 0;
  std::uint64_t schema_version_max = 0;
  EdgeDirection direction = EdgeDirection::Forward;
  // Present only for files of at least kEdgeBloomMinFileBytes.
  std::optional<SplitBlockBloom> bloom;
  std::vector<core::PropertyColumnStats> property_stats;  // always empty for edge tables
  // The edge-index side-car (edge_index_sidecar.h), for tables of more than one stream frame's rows.
  std::optional<base::Bytes> edge_index;
  // Where the LSN and tombstone sections lie in `bytes` (no tombstone section without tombstones):
  // an inverse table of the same edges reads them from there.
  std::size_t lsns_at = 0;
  std::optional<std::size_t> tombstones_at;
};

// Tables smaller than this get no bloom side-car: reading them is cheaper than a filter probe.
inline constexpr std::uint64_t kEdgeBloomMinFileBytes = 262144;

// `declaration` is the schema's definition of the edge type, nothing when it is undeclared.
// `records` must be sorted by key_id, then strictly by partner within a key.
EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              std::span<const EdgeSstRecord> records, EdgeDirection direction);

// The same table from edges held column by column: a forward table takes each edge's source as its
// key, an inverse one its destination. `order` lists the edges by position in the order the table
// needs (sorted by key, then partner); empty, the columns' own order is used.
EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                              EdgeDirection direction);

// The property streams of one table, encoded ahead of its sections: the overflow stream first,
// then one per declared property, each nothing when no edge has a value for it.
using EdgeStreams = std::vector<EdgeResult<std::optional<EncodedPropertyStream>>>;

// The streams of the table of `direction` (`order` as write_edge_sst takes it), one per value
// column, each failure kept for the table to report where it reports its own.
EdgeStreams encode_edge_streams(const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                EdgeDirection direction);

// The same table with its streams encoded ahead: the edges' value columns are not read, so they
// may already be gone. The table's bytes and errors are those write_edge_sst gives from the values.
EdgeResult<EdgeSstWriteResult> write_edge_sst(std::string_view edge_type,
                                              const std::optional<core::EdgeTypeDef>& declaration,
                                              const EdgeWriteColumns& edges, std::span<const std::uint64_t> order,
                                              EdgeDirection direction, EdgeStreams streams);

// The inverse table's streams in the order `order` gives.
EdgeStreams encode_edge_streams(const EdgeWriteColumns& edges, const InverseEdgeOrder& order);

// The inverse table of the edges `forward` was written from (as the forward table, from the same
// columns), in the gathered order, its streams encoded ahead: each edge's LSN and tombstone are
// read from `forward`, so neither its bytes nor `order` may change meanwhile. The bytes and errors
// are those of write_edge_sst for the inverse direction.
EdgeResult<EdgeSstWriteResult> write_inverse_edge_sst(std::string_view edge_type,
                                                      const std::optional<core::EdgeTypeDef>& declaration,
                                                      const EdgeWriteColumns& edges, const InverseEdgeOrder& order,
                                                      const EdgeSstWriteResult& forward, EdgeStreams streams);

// Puts each edge's LSN, read from `forward` (the forward table of the same edges), in its forward
// position's place in `order` (InverseEdgeOrder::lsn_base), so that write_inverse_edge_sst no longer
// reads `forward`, whose bytes may then go. Only for a table without tombstones whose LSNs lie
// within 2^32 of its least; false, changing nothing, for any other. Values are read by position,
// so the order's streams must be encoded first.
bool take_forward_lsns(InverseEdgeOrder& order, const EdgeSstWriteResult& forward);

namespace detail {
// For tests: every table is cut into `ranges` key ranges (0 restores the writer's own choice), so
// that small tables take the path large ones do.
void set_edge_table_key_ranges_for_test(std::size_t ranges);
}  // namespace detail

}  // namespace korvel::table
