// The expression tree shared by parsed queries and plans. The parser builds it, lowering copies
// it into plan operators, the optimizer rewrites it, and the executors evaluate it.
//
// Every child is owned (no sharing), lists keep text order, and every node carries the span of
// the text it came from. Copying is a deep clone; equality is structural and includes spans.
//
// A flat chain of a left-associative binary operator (a OR b OR c ...) is a left-deep tree of
// `Binary` nodes whose left spine may be as long as the chain: generated queries hold chains of
// 100,000 terms. Copy, comparison, destruction and every walk below follow that spine in a loop,
// so their recursion only grows with real nesting (the right operands and the other forms), which
// the parser bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "korvel/base/box.h"
#include "korvel/cypher/ident.h"
#include "korvel/cypher/token.h"

namespace korvel::cypher {

using base::Box;

struct PatternElement;  // pattern.h
struct MatchClause;     // clause.h

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

// Integer = 0, Float = 1, String = 2, Bool = 3, Null = 4.
using LiteralValue = std::variant<std::int64_t, double, std::string, bool, NullValue>;

enum class BinaryOp : std::uint8_t {
  kAdd, kSub, kMul, kDiv, kMod, kPow, kAnd, kOr, kXor,
  kEq, kNe, kLt, kGt, kLe, kGe, kRegexMatch,
};
enum class UnaryOp : std::uint8_t { kNeg, kNot };
enum class StringOp : std::uint8_t { kStartsWith, kEndsWith, kContains };
enum class Quantifier : std::uint8_t { kAll, kAny, kNone, kSingle };

// The name of the internal function a label test `expr:Label` becomes: __label_eq(expr, 'Label').
inline constexpr std::string_view kLabelTestFunction = "__label_eq";

struct Expr {
  struct Literal {
    LiteralValue value;
    bool operator==(const Literal&) const = default;
  };
  struct Variable {
    Ident identifier;
    bool operator==(const Variable&) const = default;
  };
  struct Parameter {
    std::string name;  // without the "$"
    bool operator==(const Parameter&) const = default;
  };
  struct Property {
    Box<Expr> target;
    Ident key;
    bool operator==(const Property&) const = default;
  };
  struct Index {
    Box<Expr> list;
    Box<Expr> index;
    bool operator==(const Index&) const = default;
  };
  struct Slice {
    Box<Expr> list;
    std::optional<Box<Expr>> from;
    std::optional<Box<Expr>> to;
    bool operator==(const Slice&) const = default;
  };
  struct Unary {
    UnaryOp op;
    Box<Expr> operand;
    bool operator==(const Unary&) const = default;
  };
  struct Binary {
    BinaryOp op;
    Box<Expr> left;
    Box<Expr> right;
    bool operator==(const Binary&) const = default;
  };
  struct In {
    Box<Expr> element;
    Box<Expr> list;
    bool operator==(const In&) const = default;
  };
  struct StringPredicate {
    StringOp op;
    Box<Expr> left;
    Box<Expr> right;
    bool operator==(const StringPredicate&) const = default;
  };
  struct IsNull {
    Box<Expr> operand;
    bool negated = false;  // IS NOT NULL
    bool operator==(const IsNull&) const = default;
  };
  struct FunctionCall {
    std::vector<Ident> name;  // dotted parts, at least one
    Span name_span;           // first part to last part
    std::vector<Expr> args;
    bool distinct = false;
    bool operator==(const FunctionCall&) const = default;
  };
  struct CaseArm {
    Box<Expr> when;
    Box<Expr> then;
    Span span;
    bool operator==(const CaseArm&) const = default;
  };
  struct Case {
    std::optional<Box<Expr>> operand;  // absent for the searched form
    std::vector<CaseArm> arms;         // at least one
    std::optional<Box<Expr>> otherwise;
    bool operator==(const Case&) const = default;
  };
  // exists(pattern), or a bare pattern used as a predicate.
  struct ExistsPattern {
    Box<PatternElement> pattern;
    bool operator==(const ExistsPattern&) const = default;
  };
  // EXISTS { MATCH ... WHERE ... }: the body is a MATCH clause that is never optional.
  struct ExistsSubquery {
    Box<MatchClause> body;
    bool operator==(const ExistsSubquery&) const = default;
  };
  struct ListLiteral {
    std::vector<Expr> items;
    bool operator==(const ListLiteral&) const = default;
  };
  struct MapEntry {
    Ident key;
    Box<Expr> value;
    bool operator==(const MapEntry&) const = default;
  };
  struct MapLiteral {
    std::vector<MapEntry> entries;  // text order; duplicate keys are kept
    bool operator==(const MapLiteral&) const = default;
  };
  // [variable IN list WHERE where | projection]
  struct ListComprehension {
    Ident variable;
    Box<Expr> list;
    std::optional<Box<Expr>> where;
    std::optional<Box<Expr>> projection;
    bool operator==(const ListComprehension&) const = default;
  };
  // [path = pattern WHERE where | projection]; the path variable is optional.
  struct PatternComprehension {
    Box<PatternElement> pattern;
    std::optional<Box<Expr>> where;
    Box<Expr> projection;
    std::optional<Ident> path_variable;
    bool operator==(const PatternComprehension&) const = default;
  };
  // quantifier(variable IN list WHERE predicate)
  struct ListQuantifier {
    Quantifier quantifier;
    Ident variable;
    Box<Expr> list;
    Box<Expr> predicate;
    bool operator==(const ListQuantifier&) const = default;
  };
  // "*": the sole argument of count(*), and the * item of RETURN and WITH.
  struct Star {
    bool operator==(const Star&) const = default;
  };

  // Alternatives in their fixed order (the variant index is part of the contract).
  using Node = std::variant<Literal, Variable, Parameter, Property, Index, Slice, Unary, Binary, In,
                            StringPredicate, IsNull, FunctionCall, Case, ExistsPattern,
                            ExistsSubquery, ListLiteral, MapLiteral, ListComprehension,
                            PatternComprehension, ListQuantifier, Star>;

  Node node;
  Span span;

  // Defined where the pattern and clause records are complete.
  Expr(Node n, Span s);
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
  bool operator==(const Expr&) const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T& as() const { return std::get<T>(node); }
  template <class T>
  T& as() { return std::get<T>(node); }
};

// A deep copy, spans and quoted flags included.
Expr clone_expr(const Expr& expr);

// The number of expression nodes in `expr`, those inside its patterns and subqueries included.
std::size_t count_expr_nodes(const Expr& expr);

// Inserts the names of the variables `expr` references, depth first. Patterns, subqueries,
// comprehensions and quantifiers contribute nothing (neither what they bind nor what they use).
void collect_expr_variables(const Expr& expr, std::set<std::string>& names);

}  // namespace korvel::cypher
