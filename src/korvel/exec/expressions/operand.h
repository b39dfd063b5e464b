// An evaluated operand: a value borrowed from the row, the parameters or an enclosing value, or a
// value owned by the evaluation. Borrowing lets `n.age > 30` read the property in place instead of
// copying the whole node first.
#pragma once

#include <utility>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

class Operand {
 public:
  static Operand borrowed(const core::RuntimeValue& value) {
    Operand out;
    out.ref_ = &value;
    return out;
  }
  static Operand owned(core::RuntimeValue value) {
    Operand out;
    out.owned_ = std::move(value);
    return out;
  }

  const core::RuntimeValue& get() const { return ref_ ? *ref_ : owned_; }
  bool is_owned() const { return ref_ == nullptr; }
  // The owned value, for changing in place; only when is_owned().
  core::RuntimeValue& owned_value() { return owned_; }
  // A value the caller owns: the owned one moved out, or a copy of the borrowed one.
  core::RuntimeValue take() && { return ref_ ? *ref_ : std::move(owned_); }

 private:
  Operand() = default;
  const core::RuntimeValue* ref_ = nullptr;
  core::RuntimeValue owned_;
};

}  // namespace korvel::exec
