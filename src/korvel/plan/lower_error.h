// The failure of lowering a query to a plan: a kind, the exact message and the byte span of the
// offending text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvel/cypher/token.h"

namespace korvel::plan {

enum class LowerErrorKind : std::uint8_t {
  kBindingNotFound,
  kDoubleBinding,
  kUnsupportedFeature,
  kInvalidPattern,
  kInvalidUnion,
};

// "BindingNotFound", "DoubleBinding", ...
std::string_view kind_name(LowerErrorKind kind);

struct LowerError {
  LowerErrorKind kind_ = LowerErrorKind::kInvalidPattern;
  std::string message_;
  cypher::Span span_;

  // "<kind>: <message> at [start..end)"
  std::string display() const;
  bool operator==(const LowerError&) const = default;
};

template <class T>
using LowerResult = std::expected<T, LowerError>;

inline std::unexpected<LowerError> lower_error(LowerErrorKind kind, std::string message,
                                               cypher::Span span) {
  return std::unexpected(LowerError{kind, std::move(message), span});
}

}  // namespace korvel::plan
