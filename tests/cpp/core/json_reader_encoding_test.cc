#include <gtest/gtest.h>

#include <string>

#include "korvel/core/json_reader.h"
#include "korvel/core/property_json.h"

namespace korvel::core {
namespace {

// Texts without a byte of 0x80 or above skip the encoding checks; the byte that turns them on may
// sit anywhere, in a key or a value, and must never be missed.
TEST(JsonReaderEncoding, AnInvalidByteIsFoundWhereverItSits) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string padding(at, 'a');
    for (const std::string& text : {"{\"" + padding + "\xff\":1}", "{\"k\":\"" + padding + "\xff\"}"}) {
      auto r = JsonReader::open(text);
      ASSERT_FALSE(r.has_value()) << at;
      EXPECT_EQ(r.error().kind(), JsonError::Kind::Syntax) << at;
      EXPECT_NE(r.error().display().find("Invalid encoding in string."), std::string::npos) << r.error().display();
    }
    const std::string valid = "{\"k\":\"" + padding + "\xc3\xa9\"}";
    auto m = property_map_from_json_text(valid);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->at("k"), PropertyValue::str(padding + "\xc3\xa9"));
  }
}

// The encoding error comes first even when a later part of the text is malformed too.
TEST(JsonReaderEncoding, EncodingErrorPrecedesALaterSyntaxError) {
  auto r = JsonReader::open("[\"\xc3\", x]");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("Invalid encoding in string."), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace korvel::core
