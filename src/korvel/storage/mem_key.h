// The key of one memtable entry and of one logged write: a node, or an edge named by its type,
// source and destination.
#pragma once

#include <compare>
#include <string>
#include <utility>
#include <variant>

#include "korvel/core/node_id.h"

namespace korvel::storage {

// Ordered so that every node key comes before every edge key; node keys by their 16 id bytes as
// unsigned bytes; edge keys by edge type bytes (a proper prefix first), then source, then
// destination. Flushes and range scans rely on this order.
struct MemKey {
  struct Node {
    core::NodeId id;
    friend bool operator==(const Node&, const Node&) = default;
    friend std::strong_ordering operator<=>(const Node&, const Node&) = default;
  };
  struct Edge {
    std::string edge_type;  // UTF-8; std::string compares its bytes as unsigned char
    core::NodeId src;
    core::NodeId dst;
    friend bool operator==(const Edge&, const Edge&) = default;
    friend std::strong_ordering operator<=>(const Edge&, const Edge&) = default;
  };

  static MemKey node(core::NodeId id) { return MemKey{Node{id}}; }
  static MemKey edge(std::string edge_type, core::NodeId src, core::NodeId dst) {
    return MemKey{Edge{std::move(edge_type), src, dst}};
  }

  const Node* as_node() const { return std::get_if<Node>(&value); }
  const Edge* as_edge() const { return std::get_if<Edge>(&value); }

  // Alternatives in tag order (node 0, edge 1); the variant compares the tag first.
  std::variant<Node, Edge> value;

  friend bool operator==(const MemKey&, const MemKey&) = default;
  friend std::strong_ordering operator<=>(const MemKey&, const MemKey&) = default;
};

}  // namespace korvel::storage
