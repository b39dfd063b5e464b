// Copies of rows for work on another thread. A node or relationship travels in a shared box whose
// count of owners every copy raises and every drop lowers: when many rows built on several threads
// at once hold one box (the source of a hop with many edges), those threads contend for that
// count. A copier gives each such value a box of its own, made once and shared by the rows it
// copies, so that the rows one thread builds count on a box of that thread's.
#pragma once

#include <unordered_map>

#include "korvel/core/row.h"
#include "korvel/core/runtime_value.h"

namespace korvel::exec {

class PrivateBoxes {
 public:
  // `row` with every node and relationship in a box of this copier's own.
  core::Row copy(const core::Row& row);

 private:
  std::unordered_map<const void*, core::RuntimeValue> boxes_;  // by the shared value's address
};

}  // namespace korvel::exec
