// Handing the heap's free memory back to the system. The allocator keeps what large jobs (a bulk
// load, a flush) free for reuse; once such a job ends, or before the next one starts, it is only
// resident memory nothing uses.
#pragma once

namespace korvel::base {

// Returns the free pages of every heap arena to the system; nothing where the allocator cannot.
void release_free_memory();

}  // namespace korvel::base
