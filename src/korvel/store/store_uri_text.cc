#include "korvel/store/store_uri_text.h"

#include <algorithm>

namespace korvel::store {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Characters of a registered host name: unreserved, sub-delims and percent escapes.
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);  // a stray "%" stays as it is
    }
  }
  return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  ParsedUrl out;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::unexpected("relative URL without a base");
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::unexpected("invalid scheme");
  }
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return std::unexpected("invalid IPv6 address");
    } else {
      const std::size_t port_colon = authority.rfind(':');
      host = authority.substr(0, port_colon);
      authority = port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
      for (char c : host) {
        if (!is_host_char(c)) return std::unexpected("invalid domain character");
      }
    }
    if (!authority.empty()) {  // ":" and a port
      const std::string_view port = authority.substr(1);
      if (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5 ||
          (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        return std::unexpected("invalid port number");
      }
    }
    out.host = std::string(host);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected("invalid character in path");
  }
  out.path = std::string(rest);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

namespace {

// Copies the scheme of `rest` into `out` and leaves `rest` after the user information of its
// authority, which is never shown: it may hold a password.
void take_scheme_dropping_user_info(std::string_view& rest, std::string& out) {
  const std::size_t sep = rest.find("://");
  if (sep == std::string_view::npos) return;
  out += rest.substr(0, sep + 3);
  rest.remove_prefix(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
}

}  // namespace

std::string redact_url_value(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  take_scheme_dropping_user_info(rest, out);
  const std::size_t tail = rest.find_first_of("?#");
  out += rest.substr(0, tail);
  if (tail != std::string_view::npos) out += rest[tail] == '?' ? "?***" : "#***";
  return out;
}

namespace {

// Appends what follows a URI's authority: the path as it is, the value of every query key outside
// `recognised_keys` as "***", an endpoint value redacted as a URL of its own, a fragment as "#***".
std::string& append_redacted_tail(std::string& out, std::string_view rest,
                                  std::span<const std::string_view> recognised_keys) {
  const std::size_t q = rest.find('?');
  // A fragment is never shown: nothing reads it, and it may hold anything.
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos && (q == std::string_view::npos || hash < q)) {
    return out += std::string(rest.substr(0, hash)) + "#***";
  }
  if (q == std::string_view::npos) return out += rest;
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = "#***";
    query = query.substr(0, hash);
  }
  std::size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = piece.find('=');
    const std::string key = form_decode(piece.substr(0, eq));
    const bool known = std::find(recognised_keys.begin(), recognised_keys.end(), key) != recognised_keys.end();
    if (known && eq != std::string_view::npos && key == "endpoint") {
      // An endpoint is a URL of its own and may carry user-info, a signed query or a fragment.
      out += piece.substr(0, eq + 1);
      out += redact_url_value(form_decode(piece.substr(eq + 1)));
    } else if (known && eq != std::string_view::npos && (key == "ns" || key == "namespace")) {
      // A namespace is shown, unless it is a mistyped URL that carries user-info or a query.
      const std::string value = form_decode(piece.substr(eq + 1));
      const std::string shown = redact_namespace(value);
      out += shown == value ? std::string(piece) : std::string(piece.substr(0, eq + 1)) + shown;
    } else if (known || eq == std::string_view::npos) {
      out += piece;
    } else {
      out += piece.substr(0, eq);
      out += "=***";
    }
    start = amp + 1;
  }
  return out += fragment;
}

}  // namespace

std::string redact_uri(std::string_view uri, std::span<const std::string_view> recognised_keys) {
  std::string out;
  std::string_view rest = uri;
  take_scheme_dropping_user_info(rest, out);
  return append_redacted_tail(out, rest, recognised_keys);
}

std::string redact_namespace(std::string_view name) {
  std::string out;
  std::string_view rest = name;
  // A leading scheme is kept; the user-info of the authority the text starts with shows as "***@".
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos && sep < rest.find_first_of("/?#@")) {
    out += rest.substr(0, sep + 3);
    rest.remove_prefix(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "***@";
    rest.remove_prefix(at + 1);
  }
  return append_redacted_tail(out, rest, {});
}

}  // namespace korvel::store
