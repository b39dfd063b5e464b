// Syntax-tree records of graph patterns: the text's structure only (names, not bindings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/cypher/expr.h"
#include "korvel/cypher/ident.h"
#include "korvel/cypher/token.h"

namespace korvel::cypher {

// Upper bound value meaning "no upper bound" of a variable-length relationship.
inline constexpr std::uint32_t kUnboundedLength = 4294967295U;

struct LengthCount {
  std::uint32_t value = 0;
  bool operator==(const LengthCount&) const = default;
};
struct LengthParam {
  std::string name;  // without the "$"; looked up among the query parameters at run time
  bool operator==(const LengthParam&) const = default;
};
using LengthBound = std::variant<LengthCount, LengthParam>;

// Both bounds inclusive. Two count bounds never have max below min.
struct VarLength {
  LengthBound min = LengthCount{1};
  LengthBound max = LengthCount{kUnboundedLength};
  bool operator==(const VarLength&) const = default;
};

struct PropertiesMap {
  std::vector<Expr::MapEntry> entries;
  Span span;  // "{" to "}"
  bool operator==(const PropertiesMap&) const = default;
};
struct PropertiesParam {
  std::string name;
  Span span;
  bool operator==(const PropertiesParam&) const = default;
};
struct NoProperties {
  bool operator==(const NoProperties&) const = default;
};
// Map = 0, Param = 1, None = 2.
using PatternProperties = std::variant<PropertiesMap, PropertiesParam, NoProperties>;

enum class Direction : std::uint8_t { kOutgoing, kIncoming, kBoth };
enum class ShortestPathKind : std::uint8_t { kShortestPath, kAllShortestPaths, kPlain };

struct NodePattern {
  std::optional<Ident> variable;
  std::vector<Ident> labels;
  bool any_label = false;  // labels separated by "|": any one of them matches
  PatternProperties properties = NoProperties{};
  Span span;  // "(" to ")"
  bool operator==(const NodePattern&) const = default;
};

struct RelPattern {
  std::optional<Ident> variable;
  std::vector<Ident> types;  // any one matches
  Direction direction = Direction::kBoth;
  std::optional<VarLength> length;
  PatternProperties properties = NoProperties{};
  Span span;  // first dash or "<-" to the last dash or "->"
  bool operator==(const RelPattern&) const = default;
};

struct PatternStep {
  RelPattern relationship;
  NodePattern node;  // the node at the relationship's far end
  bool operator==(const PatternStep&) const = default;
};

struct PatternElement {
  NodePattern start;
  std::vector<PatternStep> steps;
  Span span;  // first node's "(" to last node's ")"
  bool operator==(const PatternElement&) const = default;
};

struct PathPattern {
  std::optional<Ident> variable;  // p = ...
  ShortestPathKind selector = ShortestPathKind::kPlain;
  PatternElement element;
  Span span;  // a wrapper's closing ")" is not included
  bool operator==(const PathPattern&) const = default;
};

}  // namespace korvel::cypher
