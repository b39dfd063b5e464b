/*
 * Turns store errors and operating-system error numbers into message text.
 */
#include "korvel/store/store_error.h"

#include <fmt/format.h>

#include <cstring>

namespace korvel::store {
namespace {
// Joins several lambdas into one callable so that std::visit picks one by the error's kind. A kind
// added to the variant without a lambda here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string StoreError::display() const {
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return fmt::format("object not found at {}: {}", e.path, e.cause); },
          [](const AlreadyExists& e) { return fmt::format("object already exists at {}: {}", e.path, e.cause); },
          [](const Precondition& e) { return fmt::format("precondition failed for object at {}: {}", e.path, e.cause); },
          [](const NotImplemented& e) { return fmt::format("operation not implemented: {}", e.operation); },
          [](const Generic& e) { return fmt::format("Generic {} error: {}", e.store, e.cause); },
      },
      kind_);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Formatting copies the message into the returned string, so nothing points at the local buffer
  // afterwards.
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace korvel::store
