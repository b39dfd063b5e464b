// What analyses of expressions need to know about a binary operator beyond its meaning.
#pragma once

#include "korvel/cypher/expr.h"

namespace korvel::cypher {

// Logic and comparison: operators whose evaluation never fails, whatever their operands hold
// (arithmetic may overflow or divide by zero, a regular expression may not compile).
inline constexpr bool never_fails(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAnd:
    case BinaryOp::kOr:
    case BinaryOp::kXor:
    case BinaryOp::kEq:
    case BinaryOp::kNe:
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe:
      return true;
    default:
      return false;
  }
}

}  // namespace korvel::cypher
