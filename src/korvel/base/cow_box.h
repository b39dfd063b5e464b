// A heap-allocated child with value semantics whose copies share the pointee until one of them is
// changed: copying is a reference count, and the first mutable access to a shared pointee copies
// it. For large values that are copied far more often than changed (the nodes and relationships a
// query binds, copied into every row that extends a row).
//
// Do not keep a mutable reference across a copy of the box: the copy would see later writes
// through it. A moved-from box is empty; copying one gives another empty box.
#pragma once

#include <memory>
#include <utility>

namespace korvel::base {

template <class T>
class CowBox {
 public:
  CowBox(T value) : ptr_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit by design
  CowBox(const CowBox&) = default;
  CowBox(CowBox&&) noexcept = default;
  CowBox& operator=(const CowBox&) = default;
  CowBox& operator=(CowBox&&) noexcept = default;
  ~CowBox() = default;

  // False only for a moved-from box.
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  T& operator*() { return *unshared(); }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return unshared(); }
  const T* operator->() const { return ptr_.get(); }

  friend bool operator==(const CowBox& a, const CowBox& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;  // by content even when shared: NaN stays unequal to itself
  }

 private:
  T* unshared() {
    if (ptr_ && ptr_.use_count() > 1) ptr_ = std::make_shared<T>(*ptr_);
    return ptr_.get();
  }

  std::shared_ptr<T> ptr_;
};

}  // namespace korvel::base
