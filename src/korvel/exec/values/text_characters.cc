/*
 * Finds character boundaries from the top two bits of each byte, without decoding or validating
 * the text. The offsets from character_starts drive reverse_characters, and character_count sizes
 * their vector, so counting and splitting must keep the same boundary rule.
 */
#include "korvel/exec/values/text_characters.h"

namespace korvel::exec {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t character_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t count = 1;  // the first byte starts a character whatever it is
  for (std::size_t i = 1; i < text.size(); ++i) count += is_continuation(text[i]) ? 0 : 1;
  return count;
}

std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(character_count(text) + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i == 0 || !is_continuation(text[i])) starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

std::string reverse_characters(std::string_view text) {
  const std::vector<std::size_t> starts = character_starts(text);
  std::string out;
  out.reserve(text.size());
  // For "aé" the starts are {0, 1, 3}, so bytes [1, 3) are appended first, then [0, 1). Empty text
  // has the single start 0 and skips the loop.
  for (std::size_t i = starts.size() - 1; i > 0; --i) out.append(text.substr(starts[i - 1], starts[i] - starts[i - 1]));
  return out;
}

}  // namespace korvel::exec
