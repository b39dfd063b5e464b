// Vectors whose elements are left uninitialised when sized, for lists of millions that are then
// filled side by side, and for buffers written right after they grow: zeroing them first would
// touch every page on one thread, and touching fresh pages is what costs, not the fill itself.
// Only for element types with nothing to construct; every element must be written before it is read.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::base {

template <class T>
struct FillLaterAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = FillLaterAllocator<U>;
  };
  FillLaterAllocator() = default;
  template <class U>
  FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using FillLaterVector = std::vector<T, FillLaterAllocator<T>>;

}  // namespace korvel::base
