// The room a thread's heap is given stays free room of its arena, rather than going back to the
// system when the pieces that made it are freed.
#include "korvel/base/thread_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel::base {
namespace {

TEST(ThreadHeap, ReservedRoomStaysWithTheArena) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the reservation is the C library allocator's";
#else
  constexpr std::size_t kRoom = std::size_t{1} << 20;
  std::size_t before = 0, after = 0;
  // A thread of its own, whose arena starts empty.
  std::thread([&] {
    before = mallinfo2().fordblks;
    reserve_thread_heap(kRoom);
    after = mallinfo2().fordblks;
  }).join();
  EXPECT_GE(after, before + kRoom - (64 << 10));
#endif
}

}  // namespace
}  // namespace korvel::base
