/*
 * Prints an expression tree as text through one recursive printer that appends to a caller's
 * string. expr() takes every operand: it handles chains of binary, IN and string operators in a
 * loop and hands other forms to node(), which calls back into expr() for their parts. Patterns go
 * through pattern_chain(), whose property values return to expr() in turn. The two public printers
 * differ just in the as_written flag, which decides whether label tests are folded back into their
 * colon form.
 */
#include "korvel/plan/expr_text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "korvel/cypher/clause.h"
#include "korvel/cypher/pattern.h"

namespace korvel::plan {
namespace {

using cypher::Expr;
using cypher::Ident;

// The table is indexed by the enumerator's value, so its order must follow the declaration of
// BinaryOp; an operator added there needs its text at the same position here.
std::string_view binary_text(cypher::BinaryOp op) {
  static constexpr std::string_view kTexts[] = {"+",   "-", "*",  "/", "%", "^", "AND", "OR",
                                                "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};
  return kTexts[static_cast<std::size_t>(op)];
}

// This table and the one in quantifier_text() are indexed by enumerator as well, so reordering
// either enum would print the wrong word without any error.
std::string_view string_op_text(cypher::StringOp op) {
  static constexpr std::string_view kTexts[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
  return kTexts[static_cast<std::size_t>(op)];
}

std::string_view quantifier_text(cypher::Quantifier q) {
  static constexpr std::string_view kTexts[] = {"all", "any", "none", "single"};
  return kTexts[static_cast<std::size_t>(q)];
}

// A name marked as quoted goes back into backticks with each inner backtick doubled, so that one
// inside the name cannot end it early. An unquoted name is copied as it stands.
void put_ident(const Ident& id, std::string& out) {
  if (!id.quoted) {
    out += id.name;
    return;
  }
  out += '`';
  for (char c : id.name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

// The text always shows that the value is a float: two prints as 2.0 rather than 2, a quarter as
// 0.25, and 1e20 as 100000000000000000000.0 with no exponent. NaN and the infinities come first
// because they have no digits to format.
void put_float(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The bound is 2 to the 63rd. A whole number of that size or more may not fit int64, and
  // converting one that does not is undefined, so those fall through to to_chars.
  if (std::trunc(d) == d && std::fabs(d) < 9223372036854775808.0) {
    fmt::format_to(std::back_inserter(out), "{}.0", static_cast<std::int64_t>(d));
    return;
  }
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest needs 324 after it. 400 characters hold either with its sign.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  out += text;
  // Integral values past the int64 range keep the ".0" that marks a float.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

// Escapes the delimiter and the backslash so that the text stays one literal, and tab, newline and
// carriage return so that it stays on one line. Other bytes are copied unchanged, UTF-8 sequences
// included.
void put_string(const std::string& s, std::string& out) {
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '\'';
}

// The label of a label test as the parser builds it (__label_eq(base, 'L')), with its base.
struct LabelTest {
  // Both pointers borrow from the expression that was tested, which must outlive the LabelTest.
  const Expr* base;
  const std::string* label;
};

// Any departure from the exact shape gives nullopt: a qualified name, DISTINCT, another argument
// count, or a second argument that is not a string literal. Such a call is then printed like other
// function calls.
std::optional<LabelTest> as_label_test(const Expr& e) {
  const auto* call = std::get_if<Expr::FunctionCall>(&e.node);
  if (call == nullptr || call->distinct || call->name.size() != 1 ||
      call->name[0].name != cypher::kLabelTestFunction || call->args.size() != 2) {
    return std::nullopt;
  }
  const auto* literal = std::get_if<Expr::Literal>(&call->args[1].node);
  if (literal == nullptr) return std::nullopt;
  const auto* label = std::get_if<std::string>(&literal->value);
  if (label == nullptr) return std::nullopt;
  return LabelTest{&call->args[0], label};
}

// Whether a label can stand without backticks: ASCII letters, digits and underscores, not starting
// with a digit. An empty name or one with any other byte, such as an accented letter, gets quoted.
bool plain_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

class Printer {
 public:
  // With `as_written`, label tests print as they are written (n:A:B) rather than as the calls
  // they are parsed into.
  Printer(std::string& out, bool as_written) : out_(out), as_written_(as_written) {}

  void expr(const Expr& e) {
    if (as_written_ && label_tests(e)) return;
    // A chain of binary forms along the left operand is printed in a loop: its length never
    // deepens the call stack.
    std::vector<const Expr*> spine;
    const Expr* leftmost = &e;
    while (const Expr* left = chain_left(*leftmost)) {
      spine.push_back(leftmost);
      leftmost = left;
    }
    // Each link on the spine closes its own parenthesis in chain_rest(), so all of them are opened
    // here. For (a OR b) OR c the spine holds the outer link, then the inner one: this writes two
    // parentheses, then comes a, and the reverse loop adds " OR b)" and " OR c)", giving ((a OR b)
    // OR c).
    out_.append(spine.size(), '(');
    // The leftmost operand does not pass through the check at the top of expr(), so the label form
    // is tried for it here. The tests n:A AND m:B have different bases and cannot be folded as a
    // whole, yet they print as (n:A AND m:B).
    if (!as_written_ || !label_tests(*leftmost)) node(*leftmost);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) chain_rest(**it);
  }

  void pattern_chain(const cypher::PatternElement& p) {
    node_pattern(p.start);
    for (const cypher::PatternStep& step : p.steps) {
      rel_pattern(step.relationship);
      node_pattern(step.node);
    }
  }

 private:
  // n:A, or n:A:B for the AND of tests of one base; false, printing nothing, for anything else.
  bool label_tests(const Expr& e) {
    // The walk goes down the left operands, so the tests are collected from last to first: for n:A
    // AND n:B the list holds B, then A.
    std::vector<LabelTest> tests;
    const Expr* rest = &e;
    while (const auto* b = std::get_if<Expr::Binary>(&rest->node)) {
      if (b->op != cypher::BinaryOp::kAnd) return false;
      const auto test = as_label_test(*b->right);
      if (!test) return false;
      tests.push_back(*test);
      rest = &*b->left;
    }
    const auto first = as_label_test(*rest);
    if (!first) return false;
    tests.push_back(*first);
    // Bases are compared by their printed text, built in scratch strings so that nothing reaches
    // out_ before the whole chain is known to match. When a base differs, expr() goes on to print
    // an ordinary AND chain.
    std::string base;
    Printer(base, true).expr(*first->base);
    for (const LabelTest& t : tests) {
      std::string other;
      Printer(other, true).expr(*t.base);
      if (other != base) return false;
    }
    out_ += base;
    // Going backwards restores the written order. The label comes from a string literal, which has
    // no quoted mark, so plain_name() decides whether it needs backticks.
    for (auto it = tests.rbegin(); it != tests.rend(); ++it) {
      out_ += ':';
      put_ident(Ident{*it->label, {}, !plain_name(*it->label)}, out_);
    }
    return true;
  }

  // The left operand of a chain link, or null where the chain ends. The three kinds tested here
  // must be the ones chain_rest() prints: its last branch takes whatever is neither Binary nor In
  // for a StringPredicate, and std::get would throw on another kind.
  static const Expr* chain_left(const Expr& e) {
    if (const auto* b = std::get_if<Expr::Binary>(&e.node)) return &*b->left;
    if (const auto* i = std::get_if<Expr::In>(&e.node)) return &*i->element;
    if (const auto* s = std::get_if<Expr::StringPredicate>(&e.node)) return &*s->left;
    return nullptr;
  }

  // The part of a chain link after its left operand: " op right)".
  void chain_rest(const Expr& e) {
    if (const auto* b = std::get_if<Expr::Binary>(&e.node)) {
      out_ += ' ';
      out_ += binary_text(b->op);
      out_ += ' ';
      // A right operand recurses through expr(), unlike the left ones, which the spine handles in
      // its loop.
      expr(*b->right);
    } else if (const auto* i = std::get_if<Expr::In>(&e.node)) {
      out_ += " IN ";
      expr(*i->list);
    } else {
      const auto& s = std::get<Expr::StringPredicate>(e.node);
      out_ += ' ';
      out_ += string_op_text(s.op);
      out_ += ' ';
      expr(*s.right);
    }
    out_ += ')';
  }

  template <class List, class F>
  void joined(const List& items, F&& each) {
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ", ";
      first = false;
      each(item);
    }
  }

  // The cases are positions in LiteralValue, so they depend on the order of its alternatives;
  // reordering those would send values to the wrong printer. Any position past 3 prints as NULL.
  void literal(const cypher::LiteralValue& v) {
    switch (v.index()) {
      case 0: fmt::format_to(std::back_inserter(out_), "{}", std::get<0>(v)); break;
      case 1: put_float(std::get<1>(v), out_); break;
      case 2: put_string(std::get<2>(v), out_); break;
      case 3: out_ += std::get<3>(v) ? "TRUE" : "FALSE"; break;
      default: out_ += "NULL";
    }
  }

  void map_entries(const std::vector<Expr::MapEntry>& entries) {
    out_ += '{';
    joined(entries, [&](const Expr::MapEntry& entry) {
      put_ident(entry.key, out_);
      out_ += ": ";
      expr(*entry.value);
    });
    out_ += '}';
  }

  // Writes its own leading space, so a pattern without properties gets none: (n:A {k: 1}) against
  // (n:A). An alternative that is neither a map nor a parameter prints nothing.
  void properties(const cypher::PatternProperties& p) {
    if (const auto* map = std::get_if<cypher::PropertiesMap>(&p)) {
      out_ += ' ';
      map_entries(map->entries);
    } else if (const auto* param = std::get_if<cypher::PropertiesParam>(&p)) {
      out_ += " $";
      out_ += param->name;
    }
  }

  void node_pattern(const cypher::NodePattern& n) {
    out_ += '(';
    if (n.variable) put_ident(*n.variable, out_);
    bool first = true;
    for (const Ident& label : n.labels) {
      // With any_label set, labels after the first follow a bar, as in (n:A|B); otherwise each
      // label follows a colon, as in (n:A:B).
      out_ += first || !n.any_label ? ':' : '|';
      first = false;
      put_ident(label, out_);
    }
    properties(n.properties);
    out_ += ')';
  }

  void bound(const cypher::LengthBound& b) {
    if (const auto* p = std::get_if<cypher::LengthParam>(&b)) {
      out_ += '$';
      out_ += p->name;
    } else {
      fmt::format_to(std::back_inserter(out_), "{}", std::get<cypher::LengthCount>(b).value);
    }
  }

  // Picks a short form that keeps both bounds: 2 to 2 prints as *2, 1 to 3 as *1..3, 2 without an
  // upper limit as *2.., and 1 without one as *.. because a lower bound of 1 is dropped there.
  // Where a bound is a parameter the dots are always written, since its value is not known here
  // and the two sides cannot be merged.
  void var_length(const cypher::VarLength& v) {
    out_ += '*';
    const auto* min_count = std::get_if<cypher::LengthCount>(&v.min);
    const auto* max_count = std::get_if<cypher::LengthCount>(&v.max);
    const bool unbounded = max_count != nullptr && max_count->value == cypher::kUnboundedLength;
    if (min_count == nullptr) {
      bound(v.min);
      out_ += "..";
      if (!unbounded) bound(v.max);
    } else if (max_count == nullptr) {
      bound(v.min);
      out_ += "..";
      bound(v.max);
    } else if (unbounded) {
      if (min_count->value != 1) bound(v.min);
      out_ += "..";
    } else if (min_count->value == max_count->value) {
      bound(v.min);
    } else {
      bound(v.min);
      out_ += "..";
      bound(v.max);
    }
  }

  void rel_pattern(const cypher::RelPattern& r) {
    // The direction gives at most one arrow head: <-[:T]- for incoming, -[:T]-> for outgoing, and
    // plain dashes at both ends for anything else.
    const std::string_view open = r.direction == cypher::Direction::kIncoming ? "<-" : "-";
    const std::string_view close = r.direction == cypher::Direction::kOutgoing ? "->" : "-";
    out_ += open;
    // A relationship with nothing to show inside the brackets drops them and prints as -->, <-- or
    // --.
    const bool bare = !r.variable && r.types.empty() && !r.length &&
                      std::holds_alternative<cypher::NoProperties>(r.properties);
    if (!bare) {
      out_ += '[';
      if (r.variable) put_ident(*r.variable, out_);
      bool first = true;
      for (const Ident& type : r.types) {
        out_ += first ? ':' : '|';
        first = false;
        put_ident(type, out_);
      }
      if (r.length) var_length(*r.length);
      properties(r.properties);
      out_ += ']';
    }
    out_ += close;
  }

  void node(const Expr& e) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Expr::Literal>) {
            literal(n.value);
          } else if constexpr (std::is_same_v<T, Expr::Variable>) {
            put_ident(n.identifier, out_);
          } else if constexpr (std::is_same_v<T, Expr::Parameter>) {
            out_ += '$';
            out_ += n.name;
          } else if constexpr (std::is_same_v<T, Expr::Property>) {
            // A target that is an operator chain arrives with its own parentheses from expr(), so
            // (a + b).k needs none added here.
            expr(*n.target);
            out_ += '.';
            put_ident(n.key, out_);
          } else if constexpr (std::is_same_v<T, Expr::Index>) {
            expr(*n.list);
            out_ += '[';
            expr(*n.index);
            out_ += ']';
          } else if constexpr (std::is_same_v<T, Expr::Slice>) {
            expr(*n.list);
            out_ += '[';
            // A missing bound leaves its side of the dots empty, as in xs[..2] or xs[1..].
            if (n.from) expr(**n.from);
            out_ += "..";
            if (n.to) expr(**n.to);
            out_ += ']';
          } else if constexpr (std::is_same_v<T, Expr::Unary>) {
            // These parentheses are written even where the operand brings its own, so NOT over a
            // AND b prints as NOT ((a AND b)).
            out_ += n.op == cypher::UnaryOp::kNeg ? "-(" : "NOT (";
            expr(*n.operand);
            out_ += ')';
          } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
            out_ += '(';
            expr(*n.operand);
            out_ += n.negated ? " IS NOT NULL)" : " IS NULL)";
          } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
            out_ += join_names(n.name);
            out_ += '(';
            if (n.distinct) out_ += "DISTINCT ";
            joined(n.args, [&](const Expr& arg) { expr(arg); });
            out_ += ')';
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            out_ += "CASE";
            // The comma keeps both steps under the if. As separate statements without braces, the
            // expr() call would run for every CASE and dereference an empty optional. The same
            // form is used for the optional parts further down.
            if (n.operand) out_ += ' ', expr(**n.operand);
            for (const Expr::CaseArm& arm : n.arms) {
              out_ += " WHEN ";
              expr(*arm.when);
              out_ += " THEN ";
              expr(*arm.then);
            }
            if (n.otherwise) out_ += " ELSE ", expr(**n.otherwise);
            out_ += " END";
          } else if constexpr (std::is_same_v<T, Expr::ExistsPattern>) {
            out_ += "exists(";
            pattern_chain(*n.pattern);
            out_ += ')';
          } else if constexpr (std::is_same_v<T, Expr::ExistsSubquery>) {
            out_ += n.body->optional ? "EXISTS { OPTIONAL MATCH " : "EXISTS { MATCH ";
            joined(n.body->patterns, [&](const cypher::PathPattern& path) {
              if (path.variable) put_ident(*path.variable, out_), out_ += " = ";
              pattern_chain(path.element);
            });
            if (n.body->where) out_ += " WHERE ", expr(*n.body->where);
            out_ += " }";
          } else if constexpr (std::is_same_v<T, Expr::ListLiteral>) {
            out_ += '[';
            joined(n.items, [&](const Expr& item) { expr(item); });
            out_ += ']';
          } else if constexpr (std::is_same_v<T, Expr::MapLiteral>) {
            map_entries(n.entries);
          } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
            out_ += '[';
            put_ident(n.variable, out_);
            out_ += " IN ";
            expr(*n.list);
            // Filter and projection are independent of each other, so [x IN xs], [x IN xs WHERE
            // p], [x IN xs | e] and the full form can all come out.
            if (n.where) out_ += " WHERE ", expr(**n.where);
            if (n.projection) out_ += " | ", expr(**n.projection);
            out_ += ']';
          } else if constexpr (std::is_same_v<T, Expr::PatternComprehension>) {
            out_ += '[';
            if (n.path_variable) put_ident(*n.path_variable, out_), out_ += " = ";
            pattern_chain(*n.pattern);
            if (n.where) out_ += " WHERE ", expr(**n.where);
            out_ += " | ";
            expr(*n.projection);
            out_ += ']';
          } else if constexpr (std::is_same_v<T, Expr::ListQuantifier>) {
            out_ += quantifier_text(n.quantifier);
            out_ += '(';
            put_ident(n.variable, out_);
            out_ += " IN ";
            expr(*n.list);
            out_ += " WHERE ";
            expr(*n.predicate);
            out_ += ')';
          } else if constexpr (std::is_same_v<T, Expr::Star>) {
            out_ += '*';
          } else {
            // Binary, In and StringPredicate are printed as chains by expr().
            expr(e);
          }
        },
        e.node);
  }

  // Borrowed from the caller, whose string must outlive the printer. Text is appended, so whatever
  // it already holds stays in front.
  std::string& out_;
  bool as_written_;
};

}  // namespace

// Label tests keep their call form here, so n:A comes out as the label test function with the base
// and the quoted label as arguments.
std::string expr_to_cypher(const Expr& expr) {
  std::string out;
  Printer(out, false).expr(expr);
  return out;
}

std::string expr_to_column_name(const Expr& expr) {
  std::string out;
  Printer(out, true).expr(expr);
  return out;
}

std::string join_names(const std::vector<Ident>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i].name;
  }
  return out;
}

}  // namespace korvel::plan
