/*
 * Renders a JSON error as text: the display form drops an unknown position, the debug form prints
 * it as zeros.
 */
#include "korvel/core/json_error.h"

#include <fmt/format.h>

#include "korvel/core/debug_text.h"

namespace korvel::core {

std::string JsonError::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), line_, column_);
}

}  // namespace korvel::core
