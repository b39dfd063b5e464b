/*
 * Turns YAML text into a tree of YamlValue by feeding yaml-cpp's parser events to a handler that
 * assembles the nodes. Scalars are typed from their tag and spelling, while an open collection
 * waits on a stack until its end event, when it is handed to its parent just as a scalar would be.
 * Errors travel as exceptions as far as parse_yaml, which returns them as message strings. The
 * whole input is parsed although only the first root value is kept, so an error in a later
 * document fails the call too.
 */
#include "korvel/vault/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

namespace korvel::vault {
namespace {

// The reader reports errors by throwing; this file is the boundary where they become values.
// The event handler throws too, to stop the reader at the depth limit or at a repeated key.
struct Refusal {
  std::string message;
};

// Rejecting the empty string keeps a bare "0x" or "0o" from being an integer. Outside base 16 the
// upper bound '0' + base is exclusive, so base 8 takes '0' to '7'.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// from_chars reports overflow through ec and stops quietly at the first character it cannot use,
// so both are checked: "12a" would otherwise read as 12.
std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, base);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_real(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" do not.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A sign may precede the infinities but not the NaN forms, which are compared with the unstripped
// text: "-.inf" is a real, "-.nan" is not.
bool is_special_real(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// "0o17" gives 15, while "017" is decimal 17. The digits are checked before parse_int because
// from_chars would accept a minus after the prefix, as in "0x-5".
std::optional<std::int64_t> core_int(std::string_view s) {
  if (s.starts_with("0x") && is_digits(s.substr(2), 16)) return parse_int(s.substr(2), 16);
  if (s.starts_with("0o") && is_digits(s.substr(2), 8)) return parse_int(s.substr(2), 8);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!is_digits(digits, 10)) return std::nullopt;
  // from_chars accepts a leading '-' but not a '+', so the plus is cut off first. s cannot be
  // empty here, since is_digits has passed.
  return parse_int(s[0] == '+' ? s.substr(1) : s, 10);
}

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

YamlValue scalar(YamlValue::Kind kind) {
  YamlValue v;
  v.kind_ = kind;
  return v;
}

YamlValue string_value(const std::string& s) {
  YamlValue v = scalar(YamlValue::Kind::String);
  v.text_ = s;
  return v;
}

YamlValue real_value(const std::string& s) {
  YamlValue v = scalar(YamlValue::Kind::Real);
  v.text_ = s;
  return v;
}

// A plain scalar without a tag, by the core schema; an integer too large for 64 bits is a real.
YamlValue resolve_plain(const std::string& s) {
  if (core_null(s)) return scalar(YamlValue::Kind::Null);
  if (auto b = core_bool(s)) {
    YamlValue v = scalar(YamlValue::Kind::Bool);
    v.boolean_ = *b;
    return v;
  }
  // Must come before the real test, which accepts plain digits as well. 9223372036854775808 is one
  // past the 64-bit maximum, so core_int gives nothing and the value goes on to become a real.
  if (auto i = core_int(s)) {
    YamlValue v = scalar(YamlValue::Kind::Integer);
    v.integer_ = *i;
    return v;
  }
  if (is_decimal_real(s) || is_special_real(s)) return real_value(s);
  return string_value(s);
}

// A scalar with an explicit core tag must read as that type, else it is a bad value; any other
// tag leaves a string.
YamlValue resolve_tagged(const std::string& tag, const std::string& s) {
  // The "!!" shorthand expands to this prefix, so "!!int 7" arrives with the tag
  // "tag:yaml.org,2002:int".
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!tag.starts_with(kCore)) return string_value(s);
  const std::string_view name = std::string_view(tag).substr(kCore.size());
  if (name == "str") return string_value(s);
  if (name == "null") return core_null(s) ? scalar(YamlValue::Kind::Null) : scalar(YamlValue::Kind::Bad);
  if (name == "bool") {
    auto b = core_bool(s);
    if (!b) return scalar(YamlValue::Kind::Bad);
    YamlValue v = scalar(YamlValue::Kind::Bool);
    v.boolean_ = *b;
    return v;
  }
  if (name == "int") {
    auto i = core_int(s);
    // There is no fallback to a real here: an "!!int" that overflows 64 bits is Bad, unlike the
    // same digits without a tag.
    if (!i) return scalar(YamlValue::Kind::Bad);
    YamlValue v = scalar(YamlValue::Kind::Integer);
    v.integer_ = *i;
    return v;
  }
  if (name == "float") return is_decimal_real(s) || is_special_real(s) ? real_value(s) : scalar(YamlValue::Kind::Bad);
  return string_value(s);
}

// A text that two keys share exactly when they are equal values.
void canonical(const YamlValue& v, std::string& out) {
  // The kind digit keeps equal spellings of different types apart: integer 1 becomes "21" and
  // string "1" becomes "41:1".
  out += static_cast<char>('0' + static_cast<int>(v.kind_));
  switch (v.kind_) {
    case YamlValue::Kind::Bool:
      out += v.boolean_ ? '1' : '0';
      break;
    case YamlValue::Kind::Integer:
      out += std::to_string(v.integer_);
      break;
    case YamlValue::Kind::Real:
    case YamlValue::Kind::String:
      out += std::to_string(v.text_.size());
      out += ':';
      out += v.text_;
      break;
    case YamlValue::Kind::Sequence:
      out += std::to_string(v.items_.size());
      out += '[';
      for (const YamlValue& item : v.items_) canonical(item, out);
      break;
    case YamlValue::Kind::Mapping:
      out += std::to_string(v.entries_.size());
      out += '{';
      for (const YamlEntry& e : v.entries_) canonical(e.key_, out), canonical(e.value_, out);
      break;
    default:
      break;
  }
}

// Builds the tree from the reader's events. Every finished node goes through add, which places it
// by the state of the innermost open collection; anchors, and tags on collections, are ignored.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::optional<YamlValue> take_first() { return std::move(first_); }

  void OnDocumentStart(const YAML::Mark&) override { stack_.clear(); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { add(scalar(YamlValue::Kind::Null)); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { add(scalar(YamlValue::Kind::Alias)); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    // "?" marks a plain scalar without a tag, "!" a quoted one.
    if (tag == "?") {
      add(resolve_plain(value));
    } else if (tag == "!") {
      add(string_value(value));
    } else {
      add(resolve_tagged(tag, value));
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Sequence);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Mapping);
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection still being filled. For a mapping, key holds the key whose value has not arrived
  // yet, and keys the canonical text of each key so far.
  struct Frame {
    YamlValue value;
    std::optional<YamlValue> key;
    std::set<std::string> keys;
  };

  void open(YamlValue::Kind kind) {
    // The stack holds the collections already open, so the 256th still fits and the 257th is
    // refused.
    if (stack_.size() >= static_cast<std::size_t>(kYamlDepthLimit)) {
      throw Refusal{"collections nested deeper than " + std::to_string(kYamlDepthLimit) + " levels"};
    }
    stack_.push_back(Frame{scalar(kind), std::nullopt, {}});
  }

  void close() {
    if (stack_.empty()) throw Refusal{"unbalanced collection end"};
    YamlValue done = std::move(stack_.back().value);
    // The frame has to go before add runs, because add looks at the top of the stack to find the
    // parent; otherwise the collection would be added to itself.
    stack_.pop_back();
    add(std::move(done));
  }

  void add(YamlValue v) {
    if (stack_.empty()) {
      // An empty stack means v is the root of a document. Roots after the first are built, and so
      // checked, but then dropped.
      if (!seen_document_) first_ = std::move(v);
      seen_document_ = true;
      return;
    }
    Frame& top = stack_.back();
    if (top.value.kind_ == YamlValue::Kind::Sequence) {
      top.value.items_.push_back(std::move(v));
    } else if (!top.key) {
      std::string text;
      canonical(v, text);
      // A key that is itself a collection arrives here complete, from close, so its text covers
      // its contents. The check runs before the value is read.
      if (!top.keys.insert(std::move(text)).second) throw Refusal{"duplicated key in mapping"};
      top.key = std::move(v);
    } else {
      top.value.entries_.push_back(YamlEntry{std::move(*top.key), std::move(v)});
      // Moving out of an optional leaves it engaged, so without the reset the next key would be
      // taken for a value.
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::optional<YamlValue> first_;
  bool seen_document_ = false;
};

}  // namespace

std::expected<std::optional<YamlValue>, std::string> parse_yaml(std::string_view text) {
  // NUL is not a YAML character, and the reader would take a text with NUL bytes near its start
  // for UTF-16 or UTF-32.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in YAML text"));
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // Every document after the first needs a "---" or "..." marker, so more documents than
    // markers means the reader is repeating itself on input it cannot read (it can loop forever
    // on some malformed text); that text is refused.
    std::size_t allowed = 2;
    // The count may run high but not low: it steps one character at a time, so "-----" counts
    // three times, and markers inside scalars count too. A high count only delays the refusal
    // below.
    for (std::size_t at = 0; (at = text.find_first_of("-.", at)) != std::string_view::npos; ++at) {
      if (text.substr(at, 3) == "---" || text.substr(at, 3) == "...") ++allowed;
    }
    std::size_t documents = 0;
    while (parser.HandleNextDocument(builder)) {
      if (++documents > allowed) return std::unexpected(std::string("more documents than document markers"));
    }
    return builder.take_first();
  } catch (const Refusal& r) {
    // Refusal does not derive from std::exception, so the handlers below would not catch it.
    return std::unexpected(r.message);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace korvel::vault
