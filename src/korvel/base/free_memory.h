// Handing the heap's free memory back to the system. The allocator keeps what large jobs (a bulk
// load, a flush) free for reuse; once such a job ends, or before the next one starts, it is only
// resident memory nothing uses.
#pragma once

#include <functional>

namespace korvel::base {

// Returns the free pages of every heap arena to the system; nothing where the allocator cannot.
void release_free_memory();

// Runs `free_all`, which frees much memory at once, then returns the free pages as
// release_free_memory does, the free tops of the threads' arenas included. The C library keeps
// such a top unless a free into it finds it above the trim threshold, which large frees raise to
// 64 MiB an arena: so the threshold is lowered while `free_all` runs, then left at that ceiling.
// Setting it keeps the mmap threshold where large jobs have raised it from then on.
void release_memory_freed_by(const std::function<void()>& free_all);

}  // namespace korvel::base
