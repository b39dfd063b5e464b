// The vectors of one property of the live rows of one node table, kept as a float32 matrix for
// the vector leg: rows are grouped eight at a time with their components interleaved, so one pass
// over a group scores eight rows, each summed in index order exactly as a row scored alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/index_descriptors.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/exec_error.h"
#include "korvel/read/snapshot.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {

struct VectorMatrix {
  static constexpr std::uint32_t kNoVector = UINT32_MAX;
  static constexpr std::size_t kLanes = 8;
  // Groups of eight per block: the matrix grows a block at a time, never copied whole.
  static constexpr std::size_t kGroupsPerBlock = 512;

  read::TableRowVersions rows;
  std::vector<std::uint32_t> vector_of_row;  // kNoVector: the property is absent or null
  // False when a live row holds a value that is no vector or vectors differ in length: the leg
  // then answers by a scan, which reports such values exactly.
  bool usable = true;
  std::size_t dim = 0;
  std::size_t count = 0;
  // The vectors by groups of eight with their components interleaved, kGroupsPerBlock groups to a
  // block (the last one holds the rest); the lanes after the last vector are zeros.
  std::vector<std::vector<float>> blocks;
  std::vector<double> norms;  // the sum of squares of each vector, in index order
  // The rest of each node holding a vector, so that the nodes returned need no table read: its
  // row, labels and other properties; the vector property itself too when it was stored as
  // something else than a float vector.
  std::vector<std::uint32_t> row_of_vector;
  std::vector<read::LabelSet> label_sets;
  std::vector<std::uint32_t> label_set_of_vector;
  // The other properties as tagged JSON texts, one after another (vector v's ends at
  // others_end[v]): a few bytes a node where maps would take hundreds. An empty text means the map
  // is kept as it is in `others_kept`, for values no text gives back exactly (a NaN).
  std::string others_text;
  std::vector<std::uint64_t> others_end;
  std::unordered_map<std::uint32_t, core::PropertyMap> others_kept;
  std::vector<std::uint8_t> rebuilt;  // 1: the property was a float vector, rebuilt from the matrix
  std::uint64_t others_bytes = 0;     // of the kept maps

  std::uint64_t bytes() const {
    std::uint64_t floats = 0;
    for (const auto& block : blocks) floats += block.capacity() * 4;
    return rows.bytes() + vector_of_row.capacity() * 4 + floats + norms.capacity() * 8 + row_of_vector.capacity() * 4 +
           label_set_of_vector.capacity() * 4 + others_text.capacity() + others_end.capacity() * 8 + others_bytes +
           rebuilt.capacity() + 64;
  }
  // The node of vector `v` as a scan of the table would read it.
  core::StorageResult<read::NodeView> node(std::uint32_t v, const std::string& property) const;
  std::size_t group_count() const { return (count + kLanes - 1) / kLanes; }
  // Where component 0 of vector `v` sits; the next components follow kLanes floats apart.
  const float* component_of(std::size_t v) const {
    const std::size_t group = v / kLanes;
    return blocks[group / kGroupsPerBlock].data() + (group % kGroupsPerBlock) * dim * kLanes + v % kLanes;
  }
  float* component_of(std::size_t v) { return const_cast<float*>(std::as_const(*this).component_of(v)); }
  // Scores the vectors of groups [first, last) into out[0] to out[8 * (last - first) - 1]: dot
  // products, or the sums of squared differences (not yet square-rooted).
  void score_groups(core::VectorMetric metric, std::span<const float> query, std::size_t first, std::size_t last,
                    double* out) const;
};

// The matrix of the node table at `position` for (`label`, `property`): from the snapshot's
// derived cache when held there, else read from the table and offered to the cache.
core::StorageResult<std::shared_ptr<const VectorMatrix>> vector_matrix(const read::Snapshot& snapshot,
                                                                       std::uint64_t position, const std::string& label,
                                                                       const std::string& property);

// A stored value as floats: a Vec in place, anything else converted into `scratch`; nothing for null.
ExecResult<std::optional<std::span<const float>>> stored_vector(const core::PropertyValue& value,
                                                                core::FloatVector& scratch, cypher::Span span);

}  // namespace korvel::exec
