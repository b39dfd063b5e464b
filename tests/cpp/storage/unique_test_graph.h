// A node set standing in for a session's staged and committed nodes: it answers label scans like
// the read path (ascending ids, live nodes of the label) and counts them, and its writes keep a
// unique index current the way staging does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/storage/unique_index.h"
#include "korvel/storage/unique_index_probe.h"

namespace korvel::storage::testing {

inline core::NodeId node(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return core::NodeId::from_bytes(b);
}

using core::PropertyValue;
inline PropertyValue S(std::string s) { return PropertyValue::str(std::move(s)); }
inline PropertyValue I(std::int64_t v) { return PropertyValue::i64(v); }
inline PropertyValue F(double v) { return PropertyValue::f64(v); }
inline PropertyValue Null() { return PropertyValue::null(); }

class TestGraph final : public LabelScanner {
 public:
  struct Node {
    std::vector<std::string> labels;
    core::PropertyMap properties;
  };

  core::StorageResult<void> scan(std::string_view label, const Visit& visit) const override {
    ++scans_;
    if (failure_) return std::unexpected(*failure_);
    for (const auto& [id, n] : nodes_) {
      if (std::find(n.labels.begin(), n.labels.end(), label) == n.labels.end()) continue;
      if (!visit(id, n.properties)) break;
    }
    return {};
  }

  // A staged upsert: the node is replaced whole, then the index learns it.
  void upsert(const core::NodeId& id, std::vector<std::string> labels, core::PropertyMap properties) {
    index_.apply_node(id, labels, properties);
    nodes_[id] = Node{std::move(labels), std::move(properties)};
  }
  // A write that bypasses the index (as if staged before any probe, or by a bulk load).
  void put_unindexed(const core::NodeId& id, std::vector<std::string> labels, core::PropertyMap properties) {
    nodes_[id] = Node{std::move(labels), std::move(properties)};
  }
  void tombstone(const core::NodeId& id) {
    index_.remove_node(id);
    nodes_.erase(id);
  }

  void fail_scans(std::optional<core::StorageError> e) { failure_ = std::move(e); }
  int scans() const { return scans_; }
  UniqueIndex& index() { return index_; }
  const std::map<core::NodeId, Node>& nodes() const { return nodes_; }

 private:
  std::map<core::NodeId, Node> nodes_;
  UniqueIndex index_;
  mutable int scans_ = 0;
  std::optional<core::StorageError> failure_;
};

}  // namespace korvel::storage::testing
