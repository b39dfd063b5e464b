/*
 * Turns raw text into encoded object paths and takes such paths apart again. Raw text is split at
 * "/" and each piece is percent-escaped, while parse accepts text that is already encoded and
 * keeps it unchanged. Choosing the wrong entry matters: from_text on "a%25" yields "a%2525".
 */
#include "korvel/store/object_path.h"

namespace korvel::store {
namespace {

// "%" is listed so that a literal one cannot be mistaken for an escape. "/" matters only to direct
// callers of encode_path_part, as the path builders split on it first.
constexpr std::string_view kEscapedChars = "\"#%*/<>?[\\]^`{|}~";
constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that bytes from 0x80 up compare as large values and are escaped;
// space, 0x20, is not.
bool needs_escape(unsigned char c) {
  return c < 0x20 || c >= 0x7f || kEscapedChars.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

template <class F>
void for_each_piece(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    // Empty pieces are skipped, so "/a//b/" yields just "a" and "b".
    if (slash > start) f(text.substr(start, slash - start));
    start = slash + 1;
  }
}

void append_encoded(std::string& out, std::string_view text) {
  for_each_piece(text, [&](std::string_view piece) {
    // The separator goes in only after existing text, so a path never starts with "/".
    if (!out.empty()) out.push_back('/');
    out += encode_path_part(piece);
  });
}

}  // namespace

std::string encode_path_part(std::string_view piece) {
  // Dots are not escaped in general, so these two names need their own case to keep them from
  // acting as directory steps.
  if (piece == ".") return "%2E";
  if (piece == "..") return "%2E%2E";
  std::string out;
  out.reserve(piece.size());
  for (char ch : piece) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out.push_back('%');
      // High four bits first: "%" is 0x25 and becomes "%25".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_encoded_path_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      // Both digits must lie inside the part, so "a%2" fails. Lower-case "%2f" fails as well,
      // because the encoder writes upper case.
      if (i + 2 >= part.size() || !is_upper_hex(part[i + 1]) || !is_upper_hex(part[i + 2])) return false;
      i += 2;
    } else if (needs_escape(c)) {
      return false;
    }
  }
  return true;
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  std::string out;
  out.reserve(64);
  append_encoded(out, text);
  return ObjectPath(std::move(out));
}

ObjectPath ObjectPath::from_segments(const std::vector<std::string_view>& segments) {
  std::string out;
  out.reserve(64);
  for (std::string_view s : segments) append_encoded(out, s);
  return ObjectPath(std::move(out));
}

// Stricter than from_text: "/a", "a//b" and "a/" each contain an empty part and are refused rather
// than tidied. Empty input is the root.
std::optional<ObjectPath> ObjectPath::parse(std::string_view encoded) {
  if (encoded.empty()) return ObjectPath();
  std::size_t start = 0;
  while (true) {
    std::size_t slash = encoded.find('/', start);
    if (slash == std::string_view::npos) slash = encoded.size();
    if (!is_encoded_path_part(encoded.substr(start, slash - start))) return std::nullopt;
    if (slash == encoded.size()) break;
    start = slash + 1;
  }
  return ObjectPath(std::string(encoded));
}

ObjectPath ObjectPath::join(std::string_view text) const {
  std::string out = text_;
  append_encoded(out, text);
  return ObjectPath(std::move(out));
}

// The views point into text_, so they must not outlive this path.
std::vector<std::string_view> ObjectPath::parts() const {
  std::vector<std::string_view> out;
  for_each_piece(text_, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

std::string_view ObjectPath::file_name() const {
  const std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(slash + 1);
}

bool ObjectPath::is_below(const ObjectPath& prefix) const {
  if (prefix.is_root()) return !is_root();
  // The length test comes first so that the index is in range, and the slash test keeps
  // "wal-old/x" from counting as below "wal".
  return text_.size() > prefix.text_.size() + 1 && text_.starts_with(prefix.text_) &&
         text_[prefix.text_.size()] == '/';
}

// Success gives at least one part, since a path is not below itself: "a/b/c" under "a" gives "b"
// and "c".
std::optional<std::vector<std::string_view>> ObjectPath::parts_below(const ObjectPath& prefix) const {
  if (!is_below(prefix)) return std::nullopt;
  std::vector<std::string_view> out;
  const std::string_view rest =
      prefix.is_root() ? std::string_view(text_) : std::string_view(text_).substr(prefix.text_.size() + 1);
  for_each_piece(rest, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

}  // namespace korvel::store
