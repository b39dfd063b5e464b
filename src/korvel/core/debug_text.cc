#include "korvel/core/debug_text.h"

#include <fmt/format.h>

namespace korvel::core {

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
