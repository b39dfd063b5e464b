// One edge table's run of a node's edges taken as a lookup's whole answer. Its partners ascend and
// none is a tombstone, so edge i's view follows from row i alone; its properties are decoded only
// when the edge is taken, so a long run turned into another form edge by edge never holds every
// decoded map at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_view.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

class EdgeRun {
 public:
  // Nothing, leaving `edges` and `streams` as they were, when the run has a tombstone or its
  // partners do not strictly ascend. Row i of `streams`, when given, holds the properties of edge i.
  static std::optional<EdgeRun> of(std::string_view edge_type, const core::NodeId& node, EdgeDirection direction,
                                   table::EdgeLookup&& edges, std::optional<EdgeStreams>&& streams);

  std::size_t size() const { return edges_.partners.size(); }
  // The view of edge i; fails as its properties' decode does.
  core::StorageResult<EdgeView> view(std::size_t i) const;
  // Every view in order; the first failing decode fails them all.
  core::StorageResult<std::vector<EdgeView>> views() const;

 private:
  EdgeRun() = default;
  std::string edge_type_;
  core::NodeId node_;
  EdgeDirection direction_ = EdgeDirection::Out;
  table::EdgeLookup edges_;
  std::optional<EdgeStreams> streams_;
};

// What a lookup answers: its views, or the one table run that alone makes them.
using EdgeAnswer = std::variant<std::vector<EdgeView>, EdgeRun>;

core::StorageResult<std::vector<EdgeView>> answer_views(EdgeAnswer&& answer);

}  // namespace korvel::read
