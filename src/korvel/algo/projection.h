// The in-memory graph one algorithm call runs on: node ids in the order they were added (a node's
// position is its index, which decides the algorithms' tie-breaks) and, per node, its outgoing
// projected edges as (neighbour index, weight) in the order they were added, stored as one
// compressed row array. Built once, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/algo/algo_error.h"
#include "korvel/algo/node_index.h"
#include "korvel/core/node_id.h"

namespace korvel::read {
class Snapshot;
}

namespace korvel::algo {

enum class Direction : std::uint8_t { Natural, Reverse, Undirected };

struct ProjectionOptions {
  std::optional<std::vector<std::string>> labels;      // non-empty when present, as written
  std::optional<std::vector<std::string>> edge_types;  // non-empty when present, as written
  Direction direction = Direction::Natural;
};

class GraphProjection {
 public:
  std::uint64_t node_count() const { return nodes_.size(); }
  std::uint64_t edge_count() const { return targets_.size(); }
  std::span<const core::NodeId> nodes() const { return nodes_; }
  const core::NodeId& node(std::uint64_t index) const { return nodes_[index]; }
  std::optional<std::uint64_t> index_of(const core::NodeId& id) const;
  void prefetch_index_of(const core::NodeId& id) const { index_.prefetch(id); }
  bool contains(const core::NodeId& id) const { return index_.contains(id); }
  // The outgoing entries of the node at `index`, in the order they were added.
  std::span<const std::uint64_t> neighbours(std::uint64_t index) const {
    return {targets_.data() + offsets_[index], targets_.data() + offsets_[index + 1]};
  }
  std::span<const double> weights(std::uint64_t index) const {
    return {weights_.data() + offsets_[index], weights_.data() + offsets_[index + 1]};
  }
  // Some weight below 0.0 by the IEEE comparison (-0.0 and NaN are not).
  bool has_negative_weight() const;
  Direction direction() const { return direction_; }
  // A node's place among the nodes ordered by id, and the node at each place: result rows order
  // by id without comparing ids.
  std::uint64_t id_rank(std::uint64_t index) const { return id_ranks_.empty() ? index : id_ranks_[index]; }
  std::uint64_t at_id_rank(std::uint64_t rank) const { return by_id_.empty() ? rank : by_id_[rank]; }
  // The memory held, for cache budgets.
  std::uint64_t bytes() const {
    return nodes_.capacity() * sizeof(core::NodeId) + index_.bytes() + offsets_.capacity() * 8 +
           targets_.capacity() * 8 + weights_.capacity() * 8 + by_id_.capacity() * 8 + id_ranks_.capacity() * 8 +
           entry_types_.capacity() * 4 + 64;
  }

 private:
  friend class ProjectionBuilder;
  friend std::optional<GraphProjection> overlay_memtable(const read::Snapshot& snapshot,
                                                         const ProjectionOptions& options,
                                                         const GraphProjection& base);
  std::vector<core::NodeId> nodes_;
  NodeIndex index_;
  std::vector<std::uint64_t> offsets_{0};  // node_count() + 1 entries
  std::vector<std::uint64_t> targets_;
  std::vector<double> weights_;
  // Both empty when the node list already ascends by id (the usual case), which makes them the
  // identity.
  std::vector<std::uint64_t> by_id_;
  std::vector<std::uint64_t> id_ranks_;
  // What a memtable overlay needs to know of the build: the edge types read, in order, the
  // position in that list of each entry's type (empty when every entry is of the first), and how
  // many nodes the node phase added before edges added any.
  std::vector<std::string> edge_types_;
  std::vector<std::uint32_t> entry_types_;
  std::uint64_t node_phase_count_ = 0;
  Direction direction_ = Direction::Natural;
};

// Gathers nodes and edges in any order, then lays the edges out per source, keeping each
// source's edges in the order they were added.
class ProjectionBuilder {
 public:
  // Appends the id unless it is already a node; returns its index.
  std::uint64_t add_node(const core::NodeId& id);
  // Adds both ends as nodes (source first), then the entry (dst, weight) to the source's list.
  void add_edge(const core::NodeId& src, const core::NodeId& dst, double weight = 1.0);
  // The same between nodes already added, by index; `type` is the position of the edge's type in
  // the build's list of types.
  void add_edge_at(std::uint64_t src, std::uint64_t dst, double weight, std::uint32_t type = 0) {
    edges_.push_back(PendingEdge{src, dst, weight, type});
  }
  // Records that the node phase is over, and the edge types the edge phase reads.
  void end_node_phase(std::vector<std::string> edge_types) {
    graph_.node_phase_count_ = graph_.nodes_.size();
    graph_.edge_types_ = std::move(edge_types);
  }
  void reserve(std::uint64_t nodes, std::uint64_t edges);
  std::uint64_t pending_edges() const { return edges_.size(); }
  const GraphProjection& nodes_so_far() const { return graph_; }
  GraphProjection finish(Direction direction) &&;

 private:
  struct PendingEdge {
    std::uint64_t src;
    std::uint64_t dst;
    double weight;
    std::uint32_t type = 0;  // 0: untyped
  };
  GraphProjection graph_;
  std::vector<PendingEdge> edges_;
};

// Reads the nodes (by label scans, or every live node of the snapshot), then the edges of the
// selected types, oriented as `options.direction` asks. Unknown labels and edge types are argument
// errors; storage failures end the build (a storage deadline becomes the query timeout).
Result<GraphProjection> build_projection(const read::Snapshot& snapshot, const ProjectionOptions& options);

// The projection `build_projection` gives over `snapshot`, from `base` (built over the tables of
// the snapshot's manifest version alone, with `options`) and the snapshot's memtable entries laid
// on top. Nothing when the entries call for a fresh build: with `labels`, an undirected or
// repeated-type projection, a memtable version not newer than every table, a new edge type, or a
// node set change that leaves edges at a node no longer live.
std::optional<GraphProjection> overlay_memtable(const read::Snapshot& snapshot, const ProjectionOptions& options,
                                                const GraphProjection& base);

// `build_projection`, with the projection of the tables kept in the snapshot's derived cache per
// manifest version and options, and the memtable laid over it at each call (built afresh where
// `overlay_memtable` gives nothing). A cached projection is shared by the calls that use it.
Result<std::shared_ptr<const GraphProjection>> shared_projection(const read::Snapshot& snapshot,
                                                                 const ProjectionOptions& options);

}  // namespace korvel::algo
