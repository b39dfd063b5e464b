#include "korvel/core/property_map_decoder.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "korvel/core/json_reader.h"
#include "korvel/core/property_json.h"

namespace korvel::core {
namespace {

// Arrays and objects the single pass enters before it leaves a text to the general reader (whose
// budget is far larger). The bound is a constant, so the data cannot drive the recursion deep.
constexpr int kFastDepth = 16;

// Integers of at most this many digits are converted here; longer ones go to parse_json_number.
constexpr std::size_t kDirectDigits = 18;

// Bytes a string holds as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Built in place: the value is the default Null a member starts as.
void set_number(PropertyValue& out, const JsonNumber& n) {
  switch (n.kind) {
    // Integers from 2^63 keep their 64 bits and wrap to a negative I64, as the general reader does.
    case JsonNumber::Kind::Unsigned: out.value().emplace<std::int64_t>(static_cast<std::int64_t>(n.u)); return;
    case JsonNumber::Kind::Signed: out.value().emplace<std::int64_t>(n.i); return;
    case JsonNumber::Kind::Float: out.value().emplace<double>(n.f); return;
  }
}

bool fits(const JsonNumber& n, std::int64_t min, std::int64_t max) {
  if (n.kind == JsonNumber::Kind::Unsigned) return n.u <= static_cast<std::uint64_t>(max);
  if (n.kind == JsonNumber::Kind::Signed) return n.i >= min;
  return false;
}

std::int64_t integer_of(const JsonNumber& n) {
  return n.kind == JsonNumber::Kind::Unsigned ? static_cast<std::int64_t>(n.u) : n.i;
}

// Reads the shape stored maps have. Every step returns false where the text leaves that shape or
// is malformed; the caller then reads the whole text again with the general reader. A null
// output pointer checks a value without building it.
class FastMapReader {
 public:
  explicit FastMapReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(PropertyMap& out, const PropertyNameFilter& keep) { return map(&out, keep, 0) && end_of_document(); }

  bool document(PropertySlots& slots) {
    auto every = [](std::string_view) { return true; };
    auto slot = [&](std::string_view name, PropertyValue&& v) { slots.next(name) = std::move(v); };
    return members(0, every, slot) && end_of_document();
  }

 private:
  bool end_of_document() {
    skip_space();
    return p_ == end_;
  }
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool map(PropertyMap* out, const PropertyNameFilter& keep, int depth) {
    auto kept = [&](std::string_view name) { return out != nullptr && (!keep || keep(name)); };
    return members(depth, kept, [&](std::string_view name, PropertyValue&& v) {
      // Stored maps are written in name order, so a name usually goes at the end; a repeated name
      // keeps its last value.
      if (out->empty() || std::prev(out->end())->first < name)
        out->emplace_hint(out->end(), name, std::move(v));
      else
        out->insert_or_assign(std::string(name), std::move(v));
    });
  }

  // An object of name: value members; `emit(name, value)` for those `kept(name)` admits, the
  // others checked only.
  template <class Kept, class Emit>
  bool members(int depth, Kept&& kept, Emit&& emit) {
    if (depth >= kFastDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string scratch;  // a name whose escapes had to be resolved
    do {
      skip_space();
      std::string_view name;
      if (!string(&name, &scratch) || !take(':')) return false;
      skip_space();
      if (!kept(name)) {
        if (!value(nullptr, depth + 1)) return false;
        continue;
      }
      PropertyValue v;
      if (!value(&v, depth + 1)) return false;
      emit(name, std::move(v));
    } while (take(','));
    return take('}');
  }

  bool value(PropertyValue* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        if (out) *out = PropertyValue::null();
        return true;
      case 't':
      case 'f': {
        const bool b = *p_ == 't';
        if (!literal(b ? "true" : "false")) return false;
        if (out) out->value().emplace<bool>(b);
        return true;
      }
      case '"': {
        if (!out) return string(nullptr, nullptr);
        std::string_view s;
        if (!string(&s, &scratch_)) return false;
        out->value().emplace<std::string>(s);
        return true;
      }
      case '[': return float_vector(out, depth);
      case '{': return tagged(out, depth);
      default: {
        JsonNumber n;
        if (!number(n)) return false;
        if (out) set_number(*out, n);
        return true;
      }
    }
  }

  // A string from its opening quote: the text in `view`, pointing into the document, or into
  // `buf` when escapes were resolved. `buf` null: checked only.
  bool string(std::string_view* view, std::string* buf) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* run = ++p_;  // the bytes not yet copied to `buf`
    bool escaped = false;
    while (true) {
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c != '\\') return false;  // a control character
      if (buf) {
        if (!escaped) buf->clear();
        buf->append(run, p_);
      }
      escaped = true;
      if (!escape(buf)) return false;
      run = p_;
    }
    if (view) {
      if (escaped) {
        buf->append(run, p_);
        *view = *buf;
      } else {
        *view = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
    }
    ++p_;
    return true;
  }

  // One escape from its backslash. Surrogates (halves of a pair, or lone) go to the general reader.
  bool escape(std::string* buf) {
    if (end_ - p_ < 2) return false;
    char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': case '\\': case '/': break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        if (end_ - p_ < 4) return false;
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(p_[i]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (buf) append_utf8(*buf, cp);
        return true;
      }
      default: return false;
    }
    if (buf) *buf += c;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates, nothing
  // past U+10FFFF).
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned lead = s[0];
    std::size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < length || s[1] < lo || s[1] > hi) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return false;
    p_ += length;
    return true;
  }

  // A number by the JSON grammar. Short integers and short decimals are converted here; the rest
  // by the general reader's own conversion. Exponents the general tokenizer might refuse are left
  // to it.
  bool number(JsonNumber& n) {
    skip_space();
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // The digits as one integer, gathered on the way: it is used only when there are at most 19 of
    // them, which never wrap (beyond that it wraps as unsigned arithmetic does, and is not used).
    std::uint64_t m = 0;
    if (*p_ == '0')
      ++p_;
    else
      for (; p_ < end_ && is_digit(*p_); ++p_) m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
    const auto int_digits = static_cast<std::size_t>(p_ - digits);
    std::size_t fraction_digits = 0;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      const char* fraction = ++p_;
      for (; p_ < end_ && is_digit(*p_); ++p_) m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
      fraction_digits = static_cast<std::size_t>(p_ - fraction);
      if (fraction_digits == 0) return false;
    }
    int exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool exponent_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      const char* exponent_digits = p_;
      while (p_ < end_ && is_digit(*p_)) {
        if (p_ - exponent_digits == 3) return false;
        exponent = exponent * 10 + (*p_++ - '0');
      }
      if (p_ == exponent_digits || (!exponent_negative && exponent > 308)) return false;
      if (exponent_negative) exponent = -exponent;
    }
    if (int_digits > 100) return false;
    if (integral && int_digits <= kDirectDigits) {
      if (!negative) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = m;
      } else if (m == 0) {
        n.kind = JsonNumber::Kind::Float;  // "-0" is the float negative zero
        n.f = -0.0;
      } else {
        n.kind = JsonNumber::Kind::Signed;
        n.i = -static_cast<std::int64_t>(m);
      }
      return true;
    }
    if (!integral && int_digits + fraction_digits <= 19) {
      // A significand below 2^53 and a power of ten up to 10^22 are both exact doubles, so one
      // multiplication or division rounds correctly: the double the full conversion gives.
      const int scale = exponent - static_cast<int>(fraction_digits);
      if (m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double d = static_cast<double>(m);
        d = scale >= 0 ? d * kPowers[scale] : d / kPowers[-scale];
        n.kind = JsonNumber::Kind::Float;
        n.f = negative ? -d : d;
        return true;
      }
    }
    auto parsed = parse_json_number(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!parsed) return false;
    n = *parsed;
    return true;
  }

  bool float_vector(PropertyValue* out, int depth) {
    if (depth >= kFastDepth) return false;
    ++p_;  // the bracket
    FloatVector v;
    // Stored vectors of one property mostly share a dimension: room for the last one's on this
    // thread (within reason).
    thread_local std::size_t size_hint = 0;
    if (out) v.reserve(size_hint);
    if (!take(']')) {
      do {
        JsonNumber n;
        if (!number(n)) return false;
        // Within the 32-bit range a float converts by a plain cast, as json_number_to_f32 does.
        if (out) v.push_back(n.kind == JsonNumber::Kind::Float && std::fabs(n.f) <= std::numeric_limits<float>::max()
                                 ? static_cast<float>(n.f)
                                 : json_number_to_f32(n));
      } while (take(','));
      if (!take(']')) return false;
    }
    if (out) {
      size_hint = std::min<std::size_t>(v.size(), 4096);
      *out = PropertyValue::vec(std::move(v));
    }
    return true;
  }

  // An array of integers within [min, max], each handed to `add`.
  template <class Add>
  bool integers(std::int64_t min, std::int64_t max, int depth, Add&& add) {
    if (depth >= kFastDepth || !take('[')) return false;
    if (take(']')) return true;
    do {
      JsonNumber n;
      if (!number(n) || !fits(n, min, max)) return false;
      add(integer_of(n));
    } while (take(','));
    return take(']');
  }

  bool list(PropertyValue* out, int depth) {
    if (depth >= kFastDepth || !take('[')) return false;
    PropertyList l;
    if (!take(']')) {
      do {
        skip_space();
        PropertyValue v;
        if (!value(out ? &v : nullptr, depth + 1)) return false;
        if (out) l.push_back(std::move(v));
      } while (take(','));
      if (!take(']')) return false;
    }
    if (out) *out = PropertyValue::list(std::move(l));
    return true;
  }

  bool i8vec(PropertyValue* out, int depth) {
    if (depth >= kFastDepth || !take('[')) return false;
    JsonNumber scale;
    if (!number(scale) || !take(',')) return false;
    std::vector<std::int8_t> codes;
    if (!integers(-128, 127, depth + 1, [&](std::int64_t c) { codes.push_back(static_cast<std::int8_t>(c)); }))
      return false;
    if (!take(']')) return false;
    if (out) *out = PropertyValue::vec_i8(std::move(codes), json_number_to_f32(scale));
    return true;
  }

  // A one-key object naming the kind of its value; the empty object is Null.
  bool tagged(PropertyValue* out, int depth) {
    if (depth >= kFastDepth) return false;
    ++p_;  // the brace
    if (take('}')) {
      if (out) *out = PropertyValue::null();
      return true;
    }
    skip_space();
    std::string_view tag;
    std::string scratch;
    if (!string(&tag, &scratch) || !take(':')) return false;
    skip_space();
    bool ok = false;
    if (tag == "$map") {
      PropertyMap m;
      ok = map(out ? &m : nullptr, {}, depth + 1);
      if (ok && out) *out = PropertyValue::map(std::move(m));
    } else if (tag == "$list") {
      ok = list(out, depth + 1);
    } else if (tag == "$bytes") {
      ByteString b;
      ok = integers(0, 255, depth + 1, [&](std::int64_t v) { b.push_back(static_cast<std::uint8_t>(v)); });
      if (ok && out) *out = PropertyValue::bytes(std::move(b));
    } else if (tag == "$i8vec") {
      ok = i8vec(out, depth + 1);
    } else if (tag == "$date" || tag == "$datetime") {
      const bool date = tag == "$date";
      JsonNumber n;
      ok = number(n) && (date ? fits(n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                              : fits(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
      if (ok && out)
        *out = date ? PropertyValue::date(static_cast<std::int32_t>(integer_of(n))) : PropertyValue::datetime(integer_of(n));
    }
    return ok && take('}');
  }

  const char* p_;
  const char* end_;
  std::string scratch_;  // a string value whose escapes had to be resolved
};

}  // namespace

std::optional<PropertyMap> read_property_map_single_pass(std::string_view text, const PropertyNameFilter& keep) {
  // The general reader refuses documents of 4 GiB and more.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  PropertyMap map;
  if (!FastMapReader(text).document(map, keep)) return std::nullopt;
  return map;
}

bool read_property_map_single_pass_into(std::string_view text, PropertySlots& slots) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  return FastMapReader(text).document(slots);
}

JsonResult<PropertyMap> decode_property_map_text(std::string_view text, const PropertyNameFilter& keep) {
  if (auto map = read_property_map_single_pass(text, keep)) return std::move(*map);
  auto all = property_map_from_json_text(text);
  if (all && keep) std::erase_if(*all, [&](const auto& entry) { return !keep(entry.first); });
  return all;
}

}  // namespace korvel::core
