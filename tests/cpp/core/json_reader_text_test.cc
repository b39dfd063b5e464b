// Where the reader's strings and numbers come from: escape-free text is read from the caller's
// document, resolved escapes from the reader's own storage. Either way every value must read back
// as written, stay valid after later documents are opened on the same thread, and survive a move.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/json_reader.h"

namespace korvel::core {
namespace {

// Keys and string values of a flat object, in order, as the reader gives them.
std::vector<std::pair<std::string, std::string>> pairs_of(JsonReader& r) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(r.begin_object("a map"));
  while (true) {
    auto key = r.next_key();
    EXPECT_TRUE(key);
    if (!key || !*key) break;
    auto value = r.read_string();
    EXPECT_TRUE(value) << (value ? "" : value.error().display());
    out.emplace_back(std::string(**key), value ? *value : "");
  }
  return out;
}

TEST(JsonReaderText, EscapedAndPlainStringsReadBackInAnyMix) {
  struct Case {
    std::string_view doc;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":"b"})", {{"a", "b"}}},
      {R"({"":""})", {{"", ""}}},
      {R"({"a\nb":"x\"y","plain":"z"})", {{"a\nb", "x\"y"}, {"plain", "z"}}},
      {R"({"plain":"z","k":"\u00e9t\u00e9","after":"tail"})", {{"plain", "z"}, {"k", "\xc3\xa9t\xc3\xa9"}, {"after", "tail"}}},
      {R"({"\\":"\/","s":"\ud83d\ude00!"})", {{"\\", "/"}, {"s", "\xf0\x9f\x98\x80!"}}},
      {"{\"\xc3\xa9\":\"caf\xc3\xa9\",\"t\":\"a\\tb\"}", {{"\xc3\xa9", "caf\xc3\xa9"}, {"t", "a\tb"}}},
  };
  for (const auto& c : cases) {
    auto r = JsonReader::open(c.doc);
    ASSERT_TRUE(r) << c.doc;
    EXPECT_EQ(pairs_of(*r), c.expected) << c.doc;
  }
}

TEST(JsonReaderText, ValuesOutliveLaterDocumentsAndAMove) {
  const std::string first = R"({"name":"first","esc":"x\ny","n":12.5})";
  const std::string second = R"({"name":"SECOND","esc":"Q\tQ","n":99})";
  auto opened = JsonReader::open(first);
  ASSERT_TRUE(opened);
  auto other = JsonReader::open(second);
  ASSERT_TRUE(other);
  JsonReader r = std::move(*opened);

  ASSERT_TRUE(r.begin_object("a map"));
  EXPECT_EQ(*r.next_key(), std::optional<std::string_view>("name"));
  EXPECT_EQ(*r.read_string_view(), "first");
  EXPECT_EQ(*r.next_key(), std::optional<std::string_view>("esc"));
  // A string with escapes is described from its resolved text.
  EXPECT_EQ(r.describe_current(), "string \"x\\ny\"");
  EXPECT_EQ(*r.read_string_view(), "x\ny");
  EXPECT_EQ(*r.next_key(), std::optional<std::string_view>("n"));
  EXPECT_EQ(*r.read_f64(), 12.5);

  ASSERT_TRUE(other->begin_object("a map"));
  ASSERT_TRUE(other->next_key());
  EXPECT_EQ(*other->read_string_view(), "SECOND");
}

TEST(JsonReaderText, LargeDocumentReadsBack) {
  std::string big(200000, 'a');
  const std::string doc = "[\"" + big + "\",\"" + big + "\\u0041\"," + "12345678901234567890]";
  auto r = JsonReader::open(doc);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->begin_array("a sequence"));
  ASSERT_TRUE(*r->next_element());
  EXPECT_EQ(*r->read_string_view(), big);
  ASSERT_TRUE(*r->next_element());
  EXPECT_EQ(*r->read_string_view(), big + "A");
  ASSERT_TRUE(*r->next_element());
  EXPECT_EQ(*r->read_u64(), 12345678901234567890ULL);
  EXPECT_FALSE(*r->next_element());
}

}  // namespace
}  // namespace korvel::core
