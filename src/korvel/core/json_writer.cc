/*
 * Formats strings, integers and floats as JSON text at the end of a caller's buffer. Numbers pass
 * through std::to_chars and a stack buffer, so the locale has no effect on them.
 */
#include "korvel/core/json_writer.h"

#include <charconv>
#include <cmath>

namespace korvel::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class F>
void append_shortest(std::string& out, F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // The reader tells integers from floats by the text, so a float always shows it is one.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of characters written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because bytes of 0x80 and above would be negative in a signed char and be taken
    // for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the plain run before this character and restarts the run after it: for a"b, a goes
    // out here, then the escape, and b after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_f64(std::string& out, double v) { append_shortest(out, v); }
// The value must stay a float down to std::to_chars: widened to double, 0.1f would come out as
// 0.10000000149011612.
void append_json_f32(std::string& out, float v) { append_shortest(out, v); }

void append_json_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_json_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace korvel::core
