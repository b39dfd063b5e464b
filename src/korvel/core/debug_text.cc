#include "korvel/core/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace korvel::core {
namespace {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};

// The UTF-8 sequence starting at text[at], or nothing when the bytes there are not one (a bad lead
// or continuation byte, a truncated, overlong or surrogate sequence, or a value past U+10FFFF).
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t smallest = 0;
  if (lead < 0x80) return DecodedChar{lead, 1};
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code_point = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code_point = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < smallest || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return std::nullopt;
  }
  return DecodedChar{code_point, length};
}

// Whether a character is written as itself inside quoted debug text. Outside ASCII this follows
// ICU's general categories: controls, format characters, combining (non-spacing and enclosing)
// marks, separators that look like or act as blanks, private-use and unassigned code points are
// escaped, so the text shows every character that would otherwise be invisible or merge with its
// neighbour.
bool prints_as_itself(char32_t code_point) {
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
  const std::size_t e_at = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_at);
  std::string_view exponent_text = sci.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The thresholds are compared in the value's own precision.
  const Float magnitude = std::abs(value);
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
    const auto decoded = decode_utf8(text, at);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    switch (decoded->code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (prints_as_itself(decoded->code_point)) {
          out.append(text, at, decoded->length);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded->code_point));
        }
    }
    at += decoded->length;
  }
  out += '"';
}

std::string debug_quote_unicode(std::string_view text) {
  std::string out;
  append_debug_quote_unicode(out, text);
  return out;
}

void append_debug_float(std::string& out, double value) { append_float_text(out, value); }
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
    if (!items.empty()) {
      out += '\n';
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
