// The state every grammar rule works on: the token list, the current position, the nesting depth
// and the query text, with the routines the rules share.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "korvel/cypher/ident.h"
#include "korvel/cypher/parse_error.h"
#include "korvel/cypher/token.h"

namespace korvel::cypher {

// Guarded parses (expressions, and the bodies of FOREACH, CALL and EXISTS subqueries) nest at
// most this deep; deeper text is refused before it can exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Left-associative operator chains and postfix chains are parsed in loops, yet they build trees
// one level deeper per operator. The height of every expression tree is bounded as well, so that
// each recursive walk over a parsed expression (copy, comparison, destruction, planning) stays
// within a bounded stack. A flat chain of one binary operator (a OR b OR ...) counts as one level
// whatever its length: every walk follows such a left spine in a loop (see expr.h). A change of
// operator along the spine (1 + 2 - 3), a postfix chain or a nested operand adds a level.
inline constexpr std::size_t kMaxExpressionHeight = 1000;

// A label test copies the tested expression once per label. The copies made for one query are
// bounded in total, so that nested label tests cannot multiply a short text into an exhaustion of
// memory.
inline constexpr std::size_t kMaxCopiedExpressionNodes = 100000;

// Text read by a reading that failed before another reading was tried is bounded in total per
// query, so that nested ambiguous forms cannot make the parse take exponential time.
inline constexpr std::size_t kMaxAbandonedTokens = 100000;

class ParserState {
 public:
  ParserState(std::span<const Token> tokens, std::string_view text) : tokens_(tokens), text_(text) {}

  // The current token, or nullptr at the end of the input.
  const Token* current() const { return peek(0); }
  const Token* peek(std::size_t ahead) const {
    return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : nullptr;
  }
  bool at_end() const { return position_ >= tokens_.size(); }
  bool at(TokenKind kind) const { return peek_is(0, kind); }
  bool peek_is(std::size_t ahead, TokenKind kind) const {
    const Token* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  // A plain (unquoted) identifier equal to `word` without regard to ASCII case.
  bool at_keyword(std::string_view word) const { return peek_is_keyword(0, word); }
  bool peek_is_keyword(std::size_t ahead, std::string_view word) const;
  // A plain or backtick-quoted identifier.
  bool peek_is_name(std::size_t ahead) const {
    return peek_is(ahead, TokenKind::kIdentifier) || peek_is(ahead, TokenKind::kQuotedIdentifier);
  }

  std::size_t position() const { return position_; }
  // Consumes the current token; there must be one.
  const Token& advance() { return tokens_[position_++]; }

  // The current token's span, or the empty span at the end of the input.
  Span current_span() const;
  Span end_of_input_span() const { return {text_.size(), text_.size()}; }
  std::size_t current_start() const { return current_span().start; }
  // End of the most recently consumed token.
  std::size_t last_end() const { return position_ == 0 ? 0 : tokens_[position_ - 1].span.end; }

  ParseResult<const Token*> expect(TokenKind kind);
  ParseResult<const Token*> expect_keyword(std::string_view word);
  ParseResult<const Token*> expect_in(TokenKind kind, std::string_view context);
  const Token* eat(TokenKind kind);
  ParseResult<Ident> parse_identifier();
  // Consumes an integer literal token (the current token must be one) and gives its value.
  ParseResult<std::int64_t> take_integer();

  // Runs `parse` one nesting level deeper, refusing to go past kMaxNestingDepth.
  template <class F>
  auto guarded(F&& parse) -> decltype(parse()) {
    if (depth_ + 1 > kMaxNestingDepth) return std::unexpected(nesting_error());
    ++depth_;
    auto result = std::forward<F>(parse)();
    --depth_;
    return result;
  }

  // Expression heights. The rule that returns an expression records its height here; a guarded
  // expression also folds it into the running maximum of the enclosing compound form.
  // Accounts for `nodes` more expression nodes copied by label tests.
  ParseResult<void> charge_copied_nodes(std::size_t nodes);

  std::size_t result_height() const { return result_height_; }
  ParseResult<void> set_result_height(std::size_t height);
  void note_child_height(std::size_t height) {
    if (height > children_height_) children_height_ = height;
  }
  // Collects the heights of the guarded expressions parsed inside one compound form (a list, a
  // map, a call, a pattern...).
  class CompoundScope {
   public:
    explicit CompoundScope(ParserState& state) : state_(state), saved_(state.children_height_) {
      state.children_height_ = 0;
    }
    ~CompoundScope() { state_.children_height_ = saved_; }
    CompoundScope(const CompoundScope&) = delete;
    CompoundScope& operator=(const CompoundScope&) = delete;
    std::size_t children_height() const { return state_.children_height_; }

   private:
    ParserState& state_;
    std::size_t saved_;
  };

  // A point to return to when one reading of ambiguous text fails and another one is tried.
  struct Mark {
    std::size_t position;
    std::size_t result_height;
    std::size_t children_height;
    std::size_t copied_nodes;
  };
  Mark mark() const { return {position_, result_height_, children_height_, copied_nodes_}; }
  // Returns to `mark` after a failed reading, which read up to the current position. False, with
  // nothing changed, once the failed readings of this query have used up kMaxAbandonedTokens.
  bool rewind(const Mark& mark);

  ParseError error_here(std::string message, ParseErrorKind kind) const;
  ParseError unexpected_token_error(std::string_view expected) const;

 private:
  ParseError nesting_error() const;

  std::span<const Token> tokens_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;
  std::size_t result_height_ = 0;
  std::size_t children_height_ = 0;
  std::size_t copied_nodes_ = 0;
  std::size_t abandoned_tokens_ = 0;
  std::string_view text_;
};

// ASCII case-insensitive equality (same length required).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvel::cypher
