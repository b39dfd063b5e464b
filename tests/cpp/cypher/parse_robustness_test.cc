// The parser over mutated and adversarial text: it must answer with a tree or one diagnostic,
// never crash, overflow the stack or touch memory it does not own (run under ASan and UBSan).
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"

namespace korvel::cypher {
namespace {

// Reads one query per line and skips empty ones. If the file can't be opened, the first `getline`
// fails and the result is an empty vector, so each test asserts on the corpus size before looping;
// otherwise it would pass without parsing anything.
std::vector<std::string> load_corpus() {
  std::ifstream in(KORVEL_SOURCE_DIR "/tests/fuzz/cypher_corpus.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Parses `text` and checks what must hold of any outcome.
void parse_and_check(const std::string& text) {
  auto result = parse_query(text);
  if (!result) {
    // Spans are half-open offsets into `text`, so `end` may equal `text.size()`: an error at the
    // end of an 8-byte query is [8..8). The ASSERT macros need a void function and leave only this
    // one, which is why the mutation loop checks for fatal failures itself.
    const Span span = result.error().span;
    ASSERT_LE(span.start, span.end) << text;
    ASSERT_LE(span.end, text.size()) << text;
    ASSERT_FALSE(result.error().message.empty()) << text;
    return;
  }
  ASSERT_LE(result->span.start, result->span.end) << text;
  ASSERT_LE(result->span.end, text.size()) << text;
  const Statement copy = *result;  // deep copy and comparison walk the whole tree
  ASSERT_EQ(copy, *result) << text;
}

TEST(ParseRobustnessTest, CorpusParses) {
  const auto corpus = load_corpus();
  ASSERT_GE(corpus.size(), 50u);
  for (const std::string& query : corpus) {
    auto result = parse_query(query);
    // The streamed operands are evaluated only when the expectation fails, so `error()` is not
    // called on a result that holds a statement.
    EXPECT_TRUE(result.has_value()) << query << ": " << result.error().display();
  }
}

TEST(ParseRobustnessTest, MutatedCorpus) {
  const auto corpus = load_corpus();
  ASSERT_FALSE(corpus.empty());
  // Besides ordinary tokens the list holds pieces that break lexing or limits: cut-off UTF-8
  // sequences, the byte 0xFF, an integer too large for 64 bits, and a length bound one above
  // 4294967295.
  const std::vector<std::string> fragments = {
      "(", ")", "[", "]", "{", "}", "-", "->", "<-", ":", "|", "*", "..", ",", ";", "'", "\"", "`",
      "$", "$x", "/*", "*/", "//", "\\", "MATCH ", " RETURN ", " WHERE ", "EXISTS {", "CALL {",
      "FOREACH (x IN y | ", "CASE ", " WHEN ", " END", "NOT ", "^", "=", "<>", " IS NULL", " UNION ",
      "ALL(", "any(x IN ", "shortestPath(", "[x IN ", "\xC3", "\xFF", "\xE2\x82", "1e", "0.5",
      "99999999999999999999", "*4294967296", "*5..2", "n:A|B:C", "SHOW ", "CREATE INDEX ",
      "CREATE VECTOR INDEX ", " WITH {", "DROP ", "EXPLAIN ", "\n", "\t",
  };
  // The fixed seed lets a failing case be repeated with the same build and corpus. Adding,
  // removing or reordering a draw changes the cases that follow it.
  std::mt19937_64 rng(20240517);
  // Gives a value in [0, n), and 0 for n == 0 so that the modulo never divides by zero.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  constexpr int kCases = 4000;
  for (int i = 0; i < kCases; ++i) {
    std::string text = corpus[below(corpus.size())];
    const std::size_t mutations = 1 + below(4);
    for (std::size_t m = 0; m < mutations; ++m) {
      // The `+ 1` lets `at` be the end of the text, the last position that `insert`, `erase` and
      // `substr` accept; anything larger would throw `std::out_of_range`.
      const std::size_t at = below(text.size() + 1);
      switch (below(6)) {
        case 0:
          // With an empty text `below(0)` is 0, and a write there would hit the string's
          // terminator, hence the guard.
          if (!text.empty()) text[below(text.size())] = static_cast<char>(rng());
          break;
        case 1: text.insert(at, fragments[below(fragments.size())]); break;
        // Asks for 0 to 7 bytes; `erase` cuts the count down to what is left after `at`.
        case 2: text.erase(at, below(8)); break;
        case 3: text.insert(at, text.substr(below(text.size() + 1), below(16))); break;
        case 4: {
          const std::string& other = corpus[below(corpus.size())];
          // Joins the head of this text to the tail of another query; either part may be empty.
          text = text.substr(0, at) + other.substr(below(other.size() + 1));
          break;
        }
        default: text.resize(at); break;
      }
    }
    parse_and_check(text);
    // Stops at the first broken case instead of reporting thousands.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParseRobustnessTest, AdversarialNesting) {
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Most inputs stop without closing what they opened, so the depth limit has to be hit before the
  // end of the text; otherwise the error would be of another kind. The chains such as `.a` or
  // `[0]` open no bracket, but each link wraps the one before it and so adds a level.
  const std::string deep_inputs[] = {
      "RETURN " + repeat("(", 20000),
      "RETURN " + repeat("[", 20000),
      "RETURN " + repeat("{a: ", 20000),
      "RETURN " + repeat("-", 20000) + "1",
      "RETURN " + repeat("NOT ", 20000) + "x",
      "RETURN 1" + repeat(" + 1 - 1", 20000),  // a change of operator is a level
      "RETURN n" + repeat(".a", 20000),
      "RETURN n" + repeat("[0]", 20000),
      "RETURN x" + repeat(" IS NULL", 20000),
      "RETURN " + repeat("CASE WHEN ", 20000),
      "RETURN " + repeat("f(", 20000),
      "RETURN " + repeat("[x IN ", 20000),
      "RETURN " + repeat("all(x IN ", 20000),
      "RETURN " + repeat("exists((a {p: ", 20000),
      "RETURN " + repeat("EXISTS { MATCH (a) WHERE ", 20000),
      "RETURN " + repeat("[(a)-->(b {p: ", 20000),
      repeat("FOREACH (x IN y | ", 20000),
      repeat("CALL { ", 20000),
  };
  for (const std::string& text : deep_inputs) {
    auto result = parse_query(text);
    ASSERT_FALSE(result.has_value()) << text.substr(0, 40);
    EXPECT_EQ(result.error().kind, ParseErrorKind::kRecursionLimit) << text.substr(0, 40);
  }
  // Each label test copies its operand once per label: nested tests would multiply a short text
  // exponentially, so the copies of one query are bounded.
  std::string labels = "n";
  // Two labels copy the operand twice, so 40 levels would ask for 2^40 copies of `n` from a text
  // of a few hundred bytes.
  for (int level = 0; level < 40; ++level) labels = "(" + labels + "):A:B";
  auto copies = parse_query("RETURN " + labels);
  ASSERT_FALSE(copies.has_value());
  EXPECT_EQ(copies.error().message, "label tests copy more than the limit of 100000 expression nodes");
  EXPECT_EQ(copies.error().kind, ParseErrorKind::kRecursionLimit);
  std::string few = "n";
  // Eight levels make 2^8 = 256 copies of `n`, which stays under the limit.
  for (int level = 0; level < 8; ++level) few = "(" + few + "):A:B";
  EXPECT_TRUE(parse_query("RETURN " + few).has_value());

  // Long but flat text is fine.
  EXPECT_TRUE(parse_query("RETURN [" + repeat("1, ", 100000) + "1]").has_value());
  EXPECT_TRUE(parse_query("MATCH (a)" + repeat("-->()", 10000) + " RETURN a").has_value());
}

}  // namespace
}  // namespace korvel::cypher
