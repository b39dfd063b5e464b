/*
 * Renders a lowering failure as text: display() puts the name from kind_name before the message
 * and the half-open byte span, so a span of 3 to 7 ends in `at [3..7)`.
 */
#include "korvel/plan/lower_error.h"

#include <fmt/format.h>

namespace korvel::plan {

std::string_view kind_name(LowerErrorKind kind) {
  switch (kind) {
    case LowerErrorKind::kBindingNotFound: return "BindingNotFound";
    case LowerErrorKind::kDoubleBinding: return "DoubleBinding";
    case LowerErrorKind::kUnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::kInvalidPattern: return "InvalidPattern";
    case LowerErrorKind::kInvalidUnion: return "InvalidUnion";
  }
  // Reached only by a value outside the enumerators.
  return "InvalidPattern";
}

std::string LowerError::display() const {
  return fmt::format("{}: {} at [{}..{})", kind_name(kind_), message_, span_.start, span_.end);
}

}  // namespace korvel::plan
