// The full-text leg: query parsing, which documents match, and the corpus statistics they count in.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/procedures/bm25_leg.h"
#include "korvel/procedures/bm25_query.h"
#include "search_world.h"

namespace korvel::procedures {
namespace {

using core::PropertyValue;
using testing::doc_id;
using testing::SearchWorld;
using Tokens = std::vector<std::string>;

TEST(Bm25QueryTest, TermsPhrasesAndPrefixes) {
  struct Case {
    std::string text;
    std::set<std::string> terms;
    std::vector<Tokens> phrases;
    std::set<std::string> prefixes;
  };
  const std::vector<Case> cases{
      {"Graph graph GRAPH", {"graph"}, {}, {}},
      {"graph*", {}, {}, {"graph"}},
      {"foo-bar*", {"foo"}, {}, {"bar"}},
      {"foo *", {"foo"}, {}, {}},
      {"\"quick brown\" fox", {"fox"}, {{"quick", "brown"}}, {}},
      {"fox \"quick brown", {"fox"}, {{"quick", "brown"}}, {}},
      {"\"\" \"!!\" a", {"a"}, {}, {}},
      {"東京都*", {"東京"}, {}, {"京都"}},
      {"Émile Zoë*", {"émile"}, {}, {"zoë"}},
      {" ,;! ", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Bm25Query q = parse_bm25_query(c.text);
    EXPECT_EQ(q.terms, c.terms) << c.text;
    EXPECT_EQ(q.phrases, c.phrases) << c.text;
    EXPECT_EQ(q.prefixes, c.prefixes) << c.text;
  }
}

std::string ranked(const exec::ExecResult<ScoredIds>& result) {
  if (!result) return "error: " + result.error().display();
  std::string out;
  for (const auto& [id, score] : *result) {
    if (!out.empty()) out += ' ';
    out += std::to_string(id.bytes()[15]);
  }
  return out;
}

TEST(Bm25LegTest, MatchingDocuments) {
  SearchWorld world;
  auto text = [](const char* s) { return PropertyValue::str(s); };
  world.node(1, "Doc", {{"body", text("the quick brown fox")}});
  world.node(2, "Doc", {{"body", text("brown quick fox fox")}});
  world.node(3, "Doc", {{"title", text("quick")}, {"body", text("jumps over")}});
  world.node(4, "Doc", {{"title", text("brown fox")}, {"body", text("a quick")}});
  world.node(5, "Doc", {{"body", text("graphs and graphviz")}});
  world.node(6, "Doc", {{"body", PropertyValue::i64(7)}});  // no document
  world.node(7, "Doc", {{"body", text("")}});               // a document of length 0
  world.commit();
  auto snap = world.snapshot();
  auto search = [&](const char* query, std::vector<std::string> properties = {"body"},
                    std::optional<std::uint64_t> k = std::nullopt) {
    return ranked(bm25_leg_search(*snap, "Doc", std::move(properties), query, k));
  };
  // fox twice in the same-length n2 ranks it above n1; k cuts the tail.
  EXPECT_EQ(search("fox"), "2 1");
  EXPECT_EQ(search("fox fox FOX", {"body"}, 1), "2");
  // The phrase must appear in order; fox alone is not enough.
  EXPECT_EQ(search("\"quick brown\" fox"), "1");
  // Properties are read in name order (body, then title), a phrase may cross from one to the next;
  // n1 and n4 score alike and come out in id order.
  EXPECT_EQ(search("\"quick brown\"", {"title", "body", "title"}), "1 4");
  EXPECT_EQ(search("\"over quick\"", {"title", "body"}), "3");
  EXPECT_EQ(search("graph*"), "5");
  EXPECT_EQ(search("graph"), "");
  EXPECT_EQ(search("?!"), "");
  EXPECT_EQ(search("fox", {"missing"}), "");

  // Six documents count (n6 has no string, n7 is empty): idf of fox = ln((6 - 2 + 0.5) / 2.5 + 1).
  auto result = bm25_leg_search(*snap, "Doc", {"body"}, "fox", std::nullopt);
  ASSERT_TRUE(result.has_value());
  const double idf = std::log((6.0 - 2.0 + 0.5) / 2.5 + 1.0);
  const double avgdl = 15.0 / 6.0;
  const double n2 = (2.0 * 2.5 * idf) / (((4.0 / avgdl) * 0.75 + 0.25) * 1.5 + 2.0);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0], std::make_pair(doc_id(2), n2));
}

TEST(Bm25LegTest, PrefixExpandsToAtMost64TokensAndEqualScoresGoByNodeId) {
  SearchWorld world;
  // One token per document: t000 ... t069; the prefix t examines t000 to t063 only.
  for (std::uint8_t n = 0; n < 70; ++n)
    world.node(n, "Doc", {{"body", PropertyValue::str(fmt::format("t{:03}", n))}});
  world.commit();
  auto snap = world.snapshot();
  auto result = bm25_leg_search(*snap, "Doc", {"body"}, "t*", std::nullopt);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ((*result)[i].first, doc_id(static_cast<std::uint8_t>(i)));
  // With a single document the idf is ln(1 + 0.5 / 1.5).
  SearchWorld one;
  one.node(1, "Doc", {{"body", PropertyValue::str("graph")}});
  one.commit();
  auto single = bm25_leg_search(*one.snapshot(), "Doc", {"body"}, "graph", std::nullopt);
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_DOUBLE_EQ((*single)[0].second, (2.5 * std::log(1.0 + 0.5 / 1.5)) / (1.5 + 1.0));
}

}  // namespace
}  // namespace korvel::procedures
