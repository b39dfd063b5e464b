/*
 * Renders a core error in two ways: a sentence with a prefix for its kind, and a debug form that
 * names the kind and quotes the message.
 */
#include "korvel/core/core_error.h"

#include <fmt/format.h>

#include "korvel/core/debug_text.h"

namespace korvel::core {
namespace {

std::string_view kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Schema: return "Schema";
    case CoreError::Kind::Type: return "Type";
    case CoreError::Kind::InvalidId: return "InvalidId";
    case CoreError::Kind::Invariant: return "Invariant";
  }
  return "Invariant";
}

}  // namespace

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Schema: return fmt::format("schema error: {}", message_);
    case Kind::Type: return fmt::format("type error: {}", message_);
    case Kind::InvalidId: return fmt::format("invalid identifier: {}", message_);
    case Kind::Invariant: return fmt::format("invariant violation: {}", message_);
  }
  return message_;
}

std::string CoreError::debug(bool pretty) const {
  // The message is quoted before it becomes an item, so its line breaks are already escaped and
  // the compact form stays on one line.
  return debug_tuple(kind_name(kind_), {debug_quote(message_)}, pretty);
}

}  // namespace korvel::core
