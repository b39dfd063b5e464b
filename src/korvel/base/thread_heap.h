// Room in a thread's heap before its first real work. A thread's allocations come from an arena of
// its own, which the C library creates on the thread's first allocation, grows a few pages at a
// time (a system call each) and whose pages fault in on first touch; a short job on a fresh thread
// pays for all of that as it goes.
#pragma once

#include <cstddef>

namespace korvel::base {

// Grows the calling thread's arena by about `bytes` at once, its pages made resident, and frees
// the room for the thread's later allocations. The room stays below one small allocation kept for
// the life of the process, so that it is never the arena's free top, which frees hand back to the
// system. Nothing where the allocator is not the C library's.
void reserve_thread_heap(std::size_t bytes);

}  // namespace korvel::base
