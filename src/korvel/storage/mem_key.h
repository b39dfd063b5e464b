// The key of one memtable entry and of one logged write: a node, or an edge named by its type,
// source and destination.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "korvel/core/node_id.h"

namespace korvel::storage {

// Ordered so that every node key comes before every edge key; node keys by their 16 id bytes as
// unsigned bytes; edge keys by edge type bytes (a proper prefix first), then source, then
// destination. Flushes and range scans rely on this order.
struct MemKey {
  // Two ids in the order of their 16 bytes as unsigned bytes.
  static std::strong_ordering compare_ids(const core::NodeId& a, const core::NodeId& b) { return a <=> b; }
  // Bytes `offset` to `offset + 7` of an id as one big-endian number (offset 0 or 8).
  static std::uint64_t big_endian_half(const core::NodeId& id, std::size_t offset) { return id.big_endian_half(offset); }

  struct Node {
    core::NodeId id;
    friend bool operator==(const Node&, const Node&) = default;
    friend std::strong_ordering operator<=>(const Node& a, const Node& b) { return compare_ids(a.id, b.id); }
  };
  struct Edge {
    std::string edge_type;  // UTF-8; std::string compares its bytes as unsigned char
    core::NodeId src;
    core::NodeId dst;
    friend bool operator==(const Edge&, const Edge&) = default;
    friend std::strong_ordering operator<=>(const Edge& a, const Edge& b) {
      if (const int c = a.edge_type.compare(b.edge_type); c != 0) return c <=> 0;
      if (const auto c = compare_ids(a.src, b.src); c != 0) return c;
      return compare_ids(a.dst, b.dst);
    }
  };

  static MemKey node(core::NodeId id) { return MemKey{Node{id}}; }
  static MemKey edge(std::string edge_type, core::NodeId src, core::NodeId dst) {
    return MemKey{Edge{std::move(edge_type), src, dst}};
  }

  const Node* as_node() const { return std::get_if<Node>(&value); }
  const Edge* as_edge() const { return std::get_if<Edge>(&value); }

  // Alternatives in tag order (node 0, edge 1); the variant compares the tag first.
  std::variant<Node, Edge> value;

  // Both written out, as the memtable's sorts, merges and run look-ups compare keys by the
  // hundred million: the ids first for equality (they differ most often), one edge-type check.
  friend bool operator==(const MemKey& a, const MemKey& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const Node* x = a.as_node()) return x->id == std::get_if<Node>(&b.value)->id;
    const Edge& x = *std::get_if<Edge>(&a.value);
    const Edge& y = *std::get_if<Edge>(&b.value);
    return x.src == y.src && x.dst == y.dst && x.edge_type == y.edge_type;
  }
  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
    const std::size_t a_tag = a.value.index();
    const std::size_t b_tag = b.value.index();
    if (a_tag != b_tag) return a_tag <=> b_tag;
    if (a_tag == 0) return compare_ids(std::get_if<Node>(&a.value)->id, std::get_if<Node>(&b.value)->id);
    const Edge& x = *std::get_if<Edge>(&a.value);
    const Edge& y = *std::get_if<Edge>(&b.value);
    if (const int c = x.edge_type.compare(y.edge_type); c != 0) return c <=> 0;
    if (const auto c = compare_ids(x.src, y.src); c != 0) return c;
    return compare_ids(x.dst, y.dst);
  }
};

}  // namespace korvel::storage
