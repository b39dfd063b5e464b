/*
 * Reads the two row-group limits from the environment, looking each variable up again on every
 * call, and falls back to the default when the text is unusable.
 */
#include "korvel/table/parquet_write_settings.h"

#include <cstdlib>
#include <string>

namespace korvel::table {
namespace {

std::uint64_t parse_count(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Catches both empty text and a lone '+'.
  if (digits.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: 1844674407370955161 may still take the digit
    // 5, which gives UINT64_MAX, but a 6 gives the fallback.
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value == 0 ? fallback : value;
}

std::optional<std::string_view> env_text(std::string_view name) {
  // The returned view points at the environment's own storage, so it is parsed at once and not
  // kept.
  const char* raw = std::getenv(std::string(name).c_str());
  return raw ? std::optional<std::string_view>(raw) : std::nullopt;
}

}  // namespace

std::uint64_t parse_row_group_rows(std::optional<std::string_view> text) {
  return parse_count(text, kDefaultRowGroupRows);
}

std::uint64_t parse_row_group_bytes(std::optional<std::string_view> text) {
  return parse_count(text, kDefaultRowGroupBytes);
}

std::uint64_t row_group_rows_from_env() { return parse_row_group_rows(env_text(kRowGroupRowsEnv)); }

std::uint64_t row_group_bytes_from_env() { return parse_row_group_bytes(env_text(kRowGroupBytesEnv)); }

}  // namespace korvel::table
