// A fixed set of locks chosen by a key's hash: work on one key runs one at a time, while work on
// other keys rarely waits, and nothing is kept per key.
#pragma once

#include <array>
#include <cstddef>

namespace korvel::base {

template <class Mutex, std::size_t N = 16>
class StripedLocks {
 public:
  Mutex& of_hash(std::size_t hash) { return locks_[hash % N]; }

 private:
  std::array<Mutex, N> locks_;
};

}  // namespace korvel::base
