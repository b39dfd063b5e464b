// One version of one node as a read returns it. A view owns all its contents; whoever receives
// one receives a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel::read {

// Label names ascending by bytes, without duplicates (the same set the table decoders produce).
using LabelSet = std::set<std::string, std::less<>>;

struct NodeView {
  core::NodeId id;
  LabelSet labels;  // ascending by bytes, no duplicates; may be empty
  core::PropertyMap properties;
  std::uint64_t lsn = 0;
  std::uint64_t schema_version = 0;

  bool has_label(std::string_view label) const { return labels.find(label) != labels.end(); }
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

// The answer of a lookup: a node, or absent.
using NodeAnswer = std::optional<NodeView>;
// An answer held by the memo and the node cache, shared rather than copied between them.
using SharedNodeAnswer = std::shared_ptr<const NodeAnswer>;

// The labels of a batch of nodes, for a read that needs nothing else of them: the few distinct
// label lists once, and per id the index of its node's list in them.
struct NodeLabelLists {
  std::vector<std::vector<std::string>> lists;  // each ascending by bytes, no duplicates
  std::vector<std::int32_t> of;                 // per id; kNoNode when no live node answers
  static constexpr std::int32_t kNoNode = -1;
};

}  // namespace korvel::read
