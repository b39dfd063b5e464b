// libFuzzer entry point over the Cypher lexer and parser. Any input must end in a tree or one
// diagnostic: no crash, no sanitizer report, no stack overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/cypher/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = korvel::cypher::parse_query(text);
  if (result) {
    const korvel::cypher::Statement copy = *result;
    if (!(copy == *result)) __builtin_trap();
    if (result->span.end > size) __builtin_trap();
  } else if (result.error().span.end > size || result.error().span.start > result.error().span.end) {
    __builtin_trap();
  }
  return 0;
}
