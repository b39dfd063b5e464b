// Syntax-tree records above the expression and pattern level: statements, single queries and
// clauses. The tree is the text's structure with positions; nothing in it is resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/base/box.h"
#include "korvel/cypher/expr.h"
#include "korvel/cypher/ident.h"
#include "korvel/cypher/pattern.h"
#include "korvel/cypher/token.h"

namespace korvel::cypher {

struct Clause;
struct Statement;

struct ProjectionItem {
  Expr expr;  // a `*` item is Expr::Star
  std::optional<Ident> alias;
  Span span;
  bool operator==(const ProjectionItem&) const = default;
};

struct SortItem {
  Expr expr;
  bool descending = false;
  Span span;  // expression start to the end of ASC/DESC, or of the expression
  bool operator==(const SortItem&) const = default;
};

// The body shared by RETURN and WITH.
struct Projection {
  bool distinct = false;
  std::vector<ProjectionItem> items;  // at least one
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  bool operator==(const Projection&) const = default;
};

// A `variable.key` target of SET and REMOVE. `base` is always an Expr::Variable whose span covers
// the whole `variable.key` text.
struct PropertyRef {
  Expr base;
  Ident key;
  Span span;
  bool operator==(const PropertyRef&) const = default;
};

struct SetItem {
  struct Property {  // n.key = value
    PropertyRef target;
    Expr value;
    bool operator==(const Property&) const = default;
  };
  struct ReplaceProperties {  // n = value
    Ident variable;
    Expr value;
    bool operator==(const ReplaceProperties&) const = default;
  };
  struct MergeProperties {  // n += value
    Ident variable;
    Expr value;
    bool operator==(const MergeProperties&) const = default;
  };
  struct AddLabels {  // n:A:B
    Ident variable;
    std::vector<Ident> labels;  // at least one
    bool operator==(const AddLabels&) const = default;
  };
  std::variant<Property, ReplaceProperties, MergeProperties, AddLabels> item;
  Span span;
  bool operator==(const SetItem&) const = default;
};

struct RemoveItem {
  struct Property {  // n.key
    PropertyRef target;
    bool operator==(const Property&) const = default;
  };
  struct Labels {  // n:A:B
    Ident variable;
    std::vector<Ident> labels;  // at least one
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Labels> item;
  Span span;
  bool operator==(const RemoveItem&) const = default;
};

// ON MATCH SET ... / ON CREATE SET ...
struct MergeAction {
  bool on_create = false;
  std::vector<SetItem> items;  // at least one
  Span span;                   // from MATCH/CREATE after ON to the end of the last item
  bool operator==(const MergeAction&) const = default;
};

struct YieldItem {
  Ident name;
  std::optional<Ident> alias;
  Span span;
  bool operator==(const YieldItem&) const = default;
};

enum class ShowTarget : std::uint8_t { kIndexes, kConstraints };
enum class VectorMetric : std::uint8_t { kCosine, kDot, kEuclidean };
enum class Quantization : std::uint8_t { kNone, kInt8 };

// The WITH options of CREATE VECTOR INDEX as written; no defaults are filled in.
struct VectorIndexOptions {
  std::optional<std::uint64_t> r;
  std::optional<std::uint64_t> l_build;
  std::optional<float> alpha;
  Quantization quantization = Quantization::kNone;
  bool operator==(const VectorIndexOptions&) const = default;
};

struct MatchClause {
  std::vector<PathPattern> patterns;  // at least one
  std::optional<Expr> where;
  bool optional = false;
  bool operator==(const MatchClause&) const = default;
};
struct ReturnClause {
  Projection projection;
  bool operator==(const ReturnClause&) const = default;
};
struct WithClause {
  Projection projection;
  std::optional<Expr> where;
  bool operator==(const WithClause&) const = default;
};
struct UnwindClause {
  Expr expr;
  Ident variable;
  bool operator==(const UnwindClause&) const = default;
};
struct CreateClause {
  std::vector<PathPattern> patterns;  // at least one
  bool operator==(const CreateClause&) const = default;
};
struct MergeClause {
  PathPattern pattern;
  std::vector<MergeAction> actions;
  bool operator==(const MergeClause&) const = default;
};
struct SetClause {
  std::vector<SetItem> items;  // at least one
  bool operator==(const SetClause&) const = default;
};
struct RemoveClause {
  std::vector<RemoveItem> items;  // at least one
  bool operator==(const RemoveClause&) const = default;
};
struct DeleteClause {
  std::vector<Expr> exprs;  // at least one
  bool detach = false;
  bool operator==(const DeleteClause&) const = default;
};
struct ForeachClause {
  Ident variable;
  Expr list;
  std::vector<Clause> body;  // at least one; any clause as parsed, lowering decides
  bool operator==(const ForeachClause&) const;
};
struct CallSubqueryClause {
  Box<Statement> body;  // its span runs from the first token after "{" to the start of "}"
  bool operator==(const CallSubqueryClause&) const;
};
struct CallProcedureClause {
  std::optional<std::string> namespace_;  // the dotted name's parts before the last, joined by "."
  std::string name;
  std::vector<Expr> args;
  std::vector<YieldItem> yields;
  bool operator==(const CallProcedureClause&) const = default;
};
struct ShowClause {
  ShowTarget target = ShowTarget::kIndexes;
  bool operator==(const ShowClause&) const = default;
};
struct CreateIndexClause {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  Ident property;
  bool operator==(const CreateIndexClause&) const = default;
};
struct CreateVectorIndexClause {
  Ident name;
  bool if_not_exists = false;
  Ident label;
  Ident property;
  VectorMetric metric = VectorMetric::kCosine;
  std::uint32_t dimension = 0;
  VectorIndexOptions options;
  bool operator==(const CreateVectorIndexClause&) const = default;
};
struct CreateFulltextIndexClause {
  Ident name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;  // at least one
  bool operator==(const CreateFulltextIndexClause&) const = default;
};
// Always a uniqueness constraint.
struct CreateConstraintClause {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;  // at least one
  bool operator==(const CreateConstraintClause&) const = default;
};
struct DropIndexClause {
  Ident name;
  bool if_exists = false;
  bool operator==(const DropIndexClause&) const = default;
};
struct DropVectorIndexClause {
  Ident name;
  bool if_exists = false;
  bool operator==(const DropVectorIndexClause&) const = default;
};

struct Clause {
  using Match = MatchClause;
  using Return = ReturnClause;
  using With = WithClause;
  using Unwind = UnwindClause;
  using Create = CreateClause;
  using Merge = MergeClause;
  using Set = SetClause;
  using Remove = RemoveClause;
  using Delete = DeleteClause;
  using Foreach = ForeachClause;
  using CallSubquery = CallSubqueryClause;
  using CallProcedure = CallProcedureClause;
  // Schema statements, from here to the end.
  using Show = ShowClause;
  using CreateIndex = CreateIndexClause;
  using CreateVectorIndex = CreateVectorIndexClause;
  using CreateFulltextIndex = CreateFulltextIndexClause;
  using CreateConstraint = CreateConstraintClause;
  using DropIndex = DropIndexClause;
  using DropVectorIndex = DropVectorIndexClause;

  using Node = std::variant<Match, Return, With, Unwind, Create, Merge, Set, Remove, Delete,
                            Foreach, CallSubquery, CallProcedure, Show, CreateIndex,
                            CreateVectorIndex, CreateFulltextIndex, CreateConstraint, DropIndex,
                            DropVectorIndex>;
  Node node;
  Span span;

  bool is_schema_statement() const { return node.index() >= 12; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T& as() const { return std::get<T>(node); }
  bool operator==(const Clause&) const = default;
};

struct SingleQuery {
  std::vector<Clause> clauses;  // at least one
  Span span;                    // first clause start to last clause end
  bool operator==(const SingleQuery&) const = default;
};

struct UnionPart {
  bool all = false;  // UNION ALL
  SingleQuery query;
  Span span;  // from UNION to the end of the query
  bool operator==(const UnionPart&) const = default;
};

struct Statement {
  SingleQuery first;
  std::vector<UnionPart> unions;
  Span span;
  // The EXPLAIN prefix; only the top-level parse sets these.
  bool explain = false;
  bool explain_verbose = false;
  bool explain_raw = false;
  bool operator==(const Statement&) const = default;
};

inline bool ForeachClause::operator==(const ForeachClause& o) const {
  return variable == o.variable && list == o.list && body == o.body;
}
inline bool CallSubqueryClause::operator==(const CallSubqueryClause& o) const {
  return body == o.body;
}

}  // namespace korvel::cypher
