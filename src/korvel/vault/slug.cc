#include "korvel/vault/slug.h"

#include "korvel/base/utf8.h"
#include "korvel/vault/text.h"

namespace korvel::vault {

std::string slugify(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::string out;
  out.reserve(trimmed.size());
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t at = pos;
    const auto c = base::decode_utf8(trimmed, pos);
    if (!c) {  // not reachable for valid text; keep the byte's replacement
      pos = at + 1;
      if (pending_dash) out += '-';
      pending_dash = false;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (base::is_unicode_whitespace(*c) || *c == '-' || *c == '_') {
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    append_lower(out, *c);
  }
  // A run of separators at the end never got a character after it, so no '-' was written for
  // it; the only trailing '-' possible is one that a lower-case mapping produced.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> wikilink_target_key(std::string_view text) {
  text = text.substr(0, text.find('|'));
  text = text.substr(0, text.find('#'));
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  std::string key = slugify(text);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace korvel::vault
