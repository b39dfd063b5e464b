/*
 * Swaps a per-thread flag with the scope's saved value on entry and exit, so nested scopes must
 * end innermost first.
 */
#include "korvel/read/general_only.h"

#include <utility>

namespace korvel::read {

namespace {
thread_local bool t_general_only = false;
}

ScopedGeneralOnly::ScopedGeneralOnly(bool on) : previous_(on) { std::swap(previous_, t_general_only); }
ScopedGeneralOnly::~ScopedGeneralOnly() { std::swap(previous_, t_general_only); }

bool general_only() { return t_general_only; }

}  // namespace korvel::read
