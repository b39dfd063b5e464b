// Bytes from the operating system's cryptographically secure generator.
#pragma once

#include <cstdint>
#include <span>

namespace korvel::base {

// Fills `out` completely. The kernel source cannot run dry once booted; if it is unavailable the
// process aborts rather than hand out predictable ids.
void fill_random(std::span<std::uint8_t> out);

}  // namespace korvel::base
