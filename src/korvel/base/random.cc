/*
 * Fills a span from getrandom, looping until every byte is written.
 */
#include "korvel/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvel::base {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A call may return fewer bytes than asked, or fail with EINTR; both go round again.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::fputs("korvel: the system random source is unavailable\n", stderr);
      std::abort();
    }
  }
}

}  // namespace korvel::base
