/*
 * Appends one value to a byte string as a one-letter tag followed by its raw payload or by a
 * length and text. The output is only ever appended to, so repeated calls on one string build a
 * key for several values. Integer 1 and Float 1.0 carry different tags and so get different keys,
 * although runtime_values_equal calls them equal.
 */
#include "korvel/exec/values/compact_key.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "korvel/exec/values/value_key.h"

namespace korvel::exec {
namespace {

// Copies the bytes in the machine's own order, with a width set by the type, so no length is
// needed.
template <class T>
void append_raw(std::string& out, T number) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &number, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The length goes before the text so that "a", "bc" and "ab", "c" stay different when joined. The
// text "ab" takes 1 + 8 + 2 = 11 bytes.
void append_sized(std::string& out, char tag, std::string_view text) {
  out += tag;
  append_raw(out, static_cast<std::uint64_t>(text.size()));
  out += text;
}

}  // namespace

void append_compact_key(const core::RuntimeValue& value, std::string& out) {
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, core::NullValue>) {
          out += 'Z';
        } else if constexpr (std::is_same_v<T, bool>) {
          // The tag itself is the value, so no payload follows.
          out += payload ? 'T' : 'F';
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += 'I';
          append_raw(out, payload);
        } else if constexpr (std::is_same_v<T, double>) {
          // As in the text key: both zeros are one key, every other value (NaN too) keeps its bits.
          out += 'R';
          append_raw(out, std::bit_cast<std::uint64_t>(payload == 0.0 ? 0.0 : payload));
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_sized(out, 'S', payload);
        } else if constexpr (std::is_same_v<T, base::CowBox<core::NodeValue>>) {
          // The text key of a node is its id alone.
          out += 'N';
          const auto& bytes = payload->id_.bytes();
          out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else if constexpr (std::is_same_v<T, core::DateValue>) {
          out += 'D';
          append_raw(out, payload.days_);
        } else if constexpr (std::is_same_v<T, core::DateTimeValue>) {
          out += 'M';
          append_raw(out, payload.micros_);
        } else {
          // The remaining kinds share one tag, so only their text keeps them apart.
          append_sized(out, 'X', value_key(value));
        }
      },
      value.value());
}

}  // namespace korvel::exec
