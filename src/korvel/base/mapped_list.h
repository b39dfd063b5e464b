// Lists of many MiB that live for one step (a sort's keys and merge buffer) and are made on
// whichever compute pool worker runs the step. Malloc serves a block below its mmap threshold,
// which large frees raise to 32 MiB, from the arena of the thread that asks, and keeps a freed
// block at the top of a worker's arena resident (no trim reaches it below 64 MiB): ten such sorts
// on ten workers keep hundreds of MiB nobody uses. Mapped straight from the system instead, the
// list's memory goes back the moment it is freed, from whichever thread frees it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace korvel::base {

// Blocks of at least this many bytes are mapped; smaller ones come from malloc as usual.
inline constexpr std::size_t kMappedListMinBytes = std::size_t{1} << 20;

// The pages of a fresh mapping of `bytes`, or null where the system has none to give.
void* map_list_memory(std::size_t bytes) noexcept;
void unmap_list_memory(void* at, std::size_t bytes) noexcept;

template <class T>
struct MappedAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_size()) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedListMinBytes) return std::allocator<T>().allocate(n);
    void* at = map_list_memory(bytes);
    if (!at) throw std::bad_alloc();
    return static_cast<T*>(at);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedListMinBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    unmap_list_memory(p, bytes);
  }
  static constexpr std::size_t max_size() noexcept { return static_cast<std::size_t>(-1) / sizeof(T); }

  template <class U>
  friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using MappedList = std::vector<T, MappedAllocator<T>>;

}  // namespace korvel::base
