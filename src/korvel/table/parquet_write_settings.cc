#include "korvel/table/parquet_write_settings.h"

#include <cstdlib>
#include <string>

namespace korvel::table {

std::uint64_t parse_row_group_rows(std::optional<std::string_view> text) {
  if (!text) return kDefaultRowGroupRows;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRowGroupRows;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRowGroupRows;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultRowGroupRows;
    value = value * 10 + digit;
  }
  return value == 0 ? kDefaultRowGroupRows : value;
}

std::uint64_t row_group_rows_from_env() {
  const char* raw = std::getenv(std::string(kRowGroupRowsEnv).c_str());
  return parse_row_group_rows(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace korvel::table
