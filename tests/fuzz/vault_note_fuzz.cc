// libFuzzer entry point over the note parser: any text, with or without front matter, must give a
// parsed note: no crash, no sanitizer report, no stack overflow, and a note the node record can
// hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/core/write_records.h"
#include "korvel/vault/code_mask.h"
#include "korvel/vault/parsed_note.h"
#include "korvel/vault/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Notes are valid UTF-8 by the time they are parsed; bad bytes become U+FFFD as they would in
  // any text the walk accepts.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text;
  if (input.starts_with('\x01')) {
    // Front-matter mode: the input up to its first NUL is the YAML, the rest the body, so random
    // YAML reaches the reader without having to find the "---" lines by chance.
    input.remove_prefix(1);
    const std::size_t nul = input.find('\0');
    text = "---\n" + std::string(input.substr(0, nul)) + "\n---\n";
    if (nul != std::string_view::npos) text += input.substr(nul + 1);
  } else {
    text = input;
  }
  const std::string content = korvel::vault::lossy_utf8(text);
  const korvel::vault::ParsedNote note = korvel::vault::parse_note("fuzz/Note.md", content);

  const auto* body = note.properties_.at("body").get_if<std::string>();
  if (body == nullptr || !std::string_view(content).ends_with(*body)) __builtin_trap();
  if (korvel::vault::mask_code(*body).size() != body->size()) __builtin_trap();
  if (note.node_id_ != korvel::vault::note_node_id(note.key_)) __builtin_trap();
  const korvel::core::NodeWriteRecord record{note.properties_, 1, {0}};
  if (!record.to_json()) __builtin_trap();
  return 0;
}
