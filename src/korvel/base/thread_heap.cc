#include "korvel/base/thread_heap.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#include <mutex>
#include <vector>

namespace korvel::base {

void reserve_thread_heap(std::size_t bytes) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  // Pieces below the smallest mmap threshold (128 KiB), so that the arena itself serves them.
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::size_t kPageBytes = 4096;  // a touch per page at the least
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (std::size_t got = 0; got < bytes; got += kPiece) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) break;
    // Written through a volatile pointer: a plain store into memory about to be freed is dropped.
    for (std::size_t at = 0; at < kPiece; at += kPageBytes) static_cast<volatile char*>(piece)[at] = 0;
    pieces.push_back(piece);
  }
  // Above the pieces: freed, they join into one free chunk under it rather than into the top.
  static std::mutex mutex;
  static std::vector<void*>* fences = new std::vector<void*>;
  void* fence = std::malloc(1);
  for (void* piece : pieces) std::free(piece);
  if (fence != nullptr) {
    std::lock_guard lock(mutex);
    fences->push_back(fence);
  }
#else
  (void)bytes;
#endif
}

}  // namespace korvel::base
