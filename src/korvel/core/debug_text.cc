/*
 * Builds debug text for strings, floats, lists, tuples and structs. The container functions take
 * items already rendered as strings, so nested values are built from the inside out, and in the
 * pretty form each level indents its items by four more spaces. One way of quoting works byte by
 * byte and escapes only ASCII; the other decodes UTF-8 and also escapes malformed bytes and
 * characters that would not show. Both float widths share one template, which works in the width
 * it is given.
 */
#include "korvel/core/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "korvel/base/utf8.h"

namespace korvel::core {
namespace {

// Whether a character is written as itself inside quoted debug text. Outside ASCII this follows
// ICU's general categories: controls, format characters, combining (non-spacing and enclosing)
// marks, separators that look like or act as blanks, private-use and unassigned code points are
// escaped, so the text shows every character that would otherwise be invisible or merge with its
// neighbour.
bool prints_as_itself(char32_t code_point) {
  // ASCII is settled here without asking ICU.
  if (code_point < 0x80) return code_point >= 0x20 && code_point != 0x7f;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

template <class Float>
void append_float_text(std::string& out, Float value) {
  // NaN and the infinities leave first, as their text has no exponent to split off below.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific shape: [-]d[.ddd]e(+|-)dd.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // 125 arrives as 1.25e+02 and is split into 1.25 and +02.
  const std::size_t e_at = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_at);
  std::string_view exponent_text = sci.substr(e_at + 1);
  // std::from_chars accepts a minus sign but not a plus sign.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The thresholds are compared in the value's own precision.
  const Float magnitude = std::abs(value);
  // Zero is kept out of the small range, so it prints as 0.0. 1e16 prints as 1e16, while 0.0001 is
  // still written out in full.
  if (magnitude >= Float(1e16) || (magnitude != 0 && magnitude < Float(1e-4))) {
    out += mantissa;
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits += ch;
  }
  if (exponent >= 0) {
    // The number of digits before the point. 1.25e+02 has digits 125 and three whole places, so it
    // gives 125.0; 1.5e+03 has two digits for four places and is padded to 1500.0.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    // 2.5e-03 needs two zeros after the point before its digits: 0.0025.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void append_debug_quote_unicode(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const auto code_point = base::decode_utf8(text, at);
    if (!code_point) {
      // A failed decode leaves `at` where it was, so one byte is escaped and decoding starts again
      // at the next. The cut-off pair E2 82 becomes \xe2\x82.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    switch (*code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (prints_as_itself(*code_point)) {
          // Copies the character's own bytes, from `start` to where the decoder stopped.
          out.append(text, start, at - start);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*code_point));
        }
    }
  }
  out += '"';
}

std::string debug_quote_unicode(std::string_view text) {
  std::string out;
  append_debug_quote_unicode(out, text);
  return out;
}

void append_debug_float(std::string& out, double value) { append_float_text(out, value); }
// Widening to double first would change the text: 0.1f prints as 0.1, but as a double it would
// show 0.10000000149011612.
void append_debug_float(std::string& out, float value) { append_float_text(out, value); }

std::string debug_float(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

std::string debug_float(float value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

// The first line is left alone, because callers put their own indent or field name before it.
std::string indent_continuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

std::string debug_list(char open, char close, const std::vector<std::string>& items, bool pretty) {
  std::string out(1, open);
  if (pretty) {
    // An empty list stays on one line as its two brackets, even in the pretty form.
    if (!items.empty()) {
      out += '\n';
      // Every item ends with a comma, the last one too, and its inner lines move in with it.
      for (const auto& item : items) out += "    " + indent_continuation(item) + ",\n";
    }
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += items[i];
    }
  }
  out += close;
  return out;
}

std::string debug_tuple(std::string_view name, const std::vector<std::string>& items, bool pretty) {
  return std::string(name) + debug_list('(', ')', items, pretty);
}

std::string debug_struct(std::string_view name,
                         const std::vector<std::pair<std::string_view, std::string>>& fields,
                         bool pretty) {
  std::string out(name);
  if (pretty) {
    out += " {\n";
    for (const auto& [field, value] : fields) {
      // Only the lines after the first need the indent, since the first follows the field name.
      out += fmt::format("    {}: {},\n", field, indent_continuation(value));
    }
    out += '}';
  } else {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("{}: {}", fields[i].first, fields[i].second);
    }
    out += " }";
  }
  return out;
}

}  // namespace korvel::core
