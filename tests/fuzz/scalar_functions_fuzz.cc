// libFuzzer entry point over the scalar functions: one call per input, of a function chosen by the
// input (every known name, in any ASCII case, and a few unknown ones) with zero to four arguments
// of every value kind built from the input. Every call must end in a value or one evaluation error
// carrying the call's span: no crash, no sanitizer report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "korvel/exec/functions/scalar_functions.h"

namespace {

using korvel::core::RuntimeValue;

// The index is one input byte modulo the table size, so adding or removing a name changes which
// function a saved input calls. Entries are lower case because the entry point varies case by
// raising letters.
constexpr const char* kNames[] = {
    "id", "elementid", "type", "labels", "keys", "properties", "size", "length", "head", "last", "tail",
    "reverse", "nodes", "relationships", "__path", "__label_eq", "coalesce", "abs", "sign", "sqrt", "ceil",
    "floor", "round", "tostring", "tointeger", "tofloat", "toboolean", "toupper", "tolower", "trim", "ltrim",
    "rtrim", "left", "right", "substring", "replace", "split", "range", "date", "datetime", "localdatetime",
    "timestamp", "vector", "dot_product", "cosine_similarity", "euclidean_distance", "bm25",
    // not scalar functions
    "count", "collect", "", "db.labels"};

// A cursor over the fuzzer's bytes that builds values from them. Methods consume bytes from the
// front, so the order of calls decides what an input means. The bytes are borrowed and must
// outlive the object.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Past the end this gives zeros, which choose null as a value kind and 0 as a count, so a short
  // input still forms a complete call and building soon stops.
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The first byte is the most significant: 01 02 at the end of the input gives
  // 0x0102000000000000.
  std::uint64_t bits64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Mostly small numbers, sometimes the extremes, sometimes anything.
  std::int64_t integer() {
    // Remainders 3 to 5 share the default, so half of the choices give a number from -128 to 127.
    switch (byte() % 6) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      case 2: return static_cast<std::int64_t>(bits64());
      default: return static_cast<std::int8_t>(byte());
    }
  }
  double floating() {
    switch (byte() % 7) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity() * (byte() % 2 ? 1 : -1);
      case 2: return -0.0;
      // Any bit pattern may come out, including subnormals and NaNs with unusual payloads; memcpy
      // reinterprets the bits without breaking aliasing rules.
      case 3: {
        double d = 0;
        const std::uint64_t b = bits64();
        std::memcpy(&d, &b, sizeof d);
        return d;
      }
      // Quarters from -32 to 31.75: byte 0xFE is -2 and gives -0.5.
      default: return static_cast<double>(static_cast<std::int8_t>(byte())) / 4.0;
    }
  }
  // Bytes taken as they come: ill-formed UTF-8 included.
  std::string text() {
    // At most 23 bytes. The loop also stops at the end of the input, so the text isn't padded with
    // zeros.
    const std::size_t n = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < n && at_ < size_; ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }
  // Just four ids are possible, so equal ids turn up often, for instance a relationship from a
  // node to itself.
  korvel::core::NodeId node_id() {
    std::uint8_t bytes[16] = {};
    bytes[15] = byte() % 4;
    return korvel::core::NodeId::from_bytes(std::span<const std::uint8_t, 16>(bytes, 16));
  }

  // depth counts the containers around this value; list() and map() use it to end the recursion.
  RuntimeValue value(int depth) {
    const int kind = byte() % 15;
    switch (kind) {
      case 0: return RuntimeValue::null();
      case 1: return RuntimeValue::boolean(byte() % 2);
      case 2: return RuntimeValue::integer(integer());
      case 3: return RuntimeValue::floating(floating());
      case 4: return RuntimeValue::string(text());
      case 5: return RuntimeValue::list(list(depth));
      case 6: return RuntimeValue::map(map(depth));
      case 7: {
        std::vector<std::string> labels;
        for (std::size_t n = byte() % 3; n > 0; --n) labels.push_back(text());
        // std::unique drops neighbouring duplicates only, so the sort must come first: b, a, b
        // becomes a, b.
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        return RuntimeValue::node({node_id(), std::move(labels), map(depth)});
      }
      // Braces evaluate left to right, so the type text, both ids and the properties take their
      // bytes in that order.
      case 8: return RuntimeValue::rel({text(), node_id(), node_id(), map(depth)});
      // The cast keeps the low 32 bits, so the largest 64-bit integer becomes -1 and the smallest
      // 0.
      case 9: return RuntimeValue::date(static_cast<std::int32_t>(integer()));
      case 10: return RuntimeValue::datetime(integer());
      case 11: {
        korvel::core::ByteString b;
        for (std::size_t n = byte() % 8; n > 0; --n) b.push_back(byte());
        return RuntimeValue::bytes(std::move(b));
      }
      case 12: {
        korvel::core::FloatVector v;
        for (std::size_t n = byte() % 8; n > 0; --n) v.push_back(static_cast<float>(floating()));
        return RuntimeValue::vector(std::move(v));
      }
      case 13: {
        std::vector<std::int8_t> codes;
        for (std::size_t n = byte() % 8; n > 0; --n) codes.push_back(static_cast<std::int8_t>(byte()));
        return RuntimeValue::vector8(std::move(codes), static_cast<float>(floating()));
      }
      // The elements are arbitrary values, not an alternation of nodes and relationships, so
      // functions also meet malformed paths.
      default: return RuntimeValue::path(list(depth));
    }
  }

  bool done() const { return at_ >= size_; }

 private:
  korvel::core::RuntimeList list(int depth) {
    korvel::core::RuntimeList out;
    // Arguments start at depth 0, so containers nest four deep at most and the innermost is empty.
    // No byte is consumed here.
    if (depth >= 3) return out;
    for (std::size_t n = byte() % 5; n > 0; --n) out.push_back(value(depth + 1));
    return out;
  }
  korvel::core::RuntimeMap map(int depth) {
    korvel::core::RuntimeMap out;
    if (depth >= 3) return out;
    // A repeated key replaces the earlier value, so the map may end up smaller than the count
    // drawn.
    for (std::size_t n = byte() % 4; n > 0; --n) out.insert_or_assign(text(), value(depth + 1));
    return out;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The number of elements range() would build; a result the cap refuses costs nothing, one just
// under it would only spend the fuzzer's memory.
bool range_too_large_to_build(const std::vector<RuntimeValue>& args) {
  if (args.size() < 2) return false;
  const auto* start = args[0].get_if<std::int64_t>();
  const auto* end = args[1].get_if<std::int64_t>();
  std::int64_t step = 1;
  if (args.size() > 2) {
    const auto* s = args[2].get_if<std::int64_t>();
    // A step that is zero or no integer isn't filtered, so the call still runs with it.
    if (s == nullptr || *s == 0) return false;
    step = *s;
  }
  if (start == nullptr || end == nullptr) return false;
  // From the smallest to the largest 64-bit integer the distance overflows 64 bits, as does
  // negating the smallest step; 128 bits hold both.
  const __int128 distance = step > 0 ? __int128{*end} - *start : __int128{*start} - *end;
  // For 1 to 10 by 3 the distance is 9 and the count 9 / 3 + 1 = 4: 1, 4, 7, 10. A step leading
  // away from the end gives 0.
  const __int128 count = distance < 0 ? 0 : distance / (step > 0 ? __int128{step} : -__int128{step}) + 1;
  return count > 1'000'000 && count <= 100'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string lower = kNames[in.byte() % std::size(kNames)];
  std::string name = lower;
  const std::uint8_t case_bits = in.byte();
  // Bit i % 8 decides letter i, so longer names reuse the bits: 0b0101 turns "size" into "SiZe".
  // The lower-case copy stays as it is for the range check below.
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((case_bits >> (i % 8)) & 1 && name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 32);

  std::vector<RuntimeValue> args;
  for (std::size_t n = in.byte() % 5; n > 0; --n) args.push_back(in.value(0));
  if (lower == "range" && range_too_large_to_build(args)) return 0;

  // The start varies from 0 to 255 and stays below the end, so an error carrying a default or
  // other span is told apart from this one.
  const korvel::cypher::Span span{in.byte(), 300};
  const auto result = korvel::exec::call_scalar_function(name, std::move(args), span);
  // A failed call must have a message and exactly this span. A successful result is also rendered,
  // which takes the debug code through the value.
  if (!result && (result.error().message_.empty() || !(result.error().span_ == span))) __builtin_trap();
  if (result) (void)result->debug();
  return 0;
}
