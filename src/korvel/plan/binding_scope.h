// The names bound at one point of a single query, and the check that an expression reads only
// bound names.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "korvel/cypher/expr.h"
#include "korvel/plan/lower_error.h"

namespace korvel::plan {

struct BindingScope {
  std::set<std::string> names_;  // byte-wise order
  // The names among `names_` that hold one relationship: the variable of a single-hop relationship
  // pattern, or a projection of one under its name or another. Only these may stand again as the
  // variable of a later relationship pattern, which then means that same relationship.
  std::set<std::string> relationships_;
  std::uint64_t anon_counter_ = 0;  // numbers the " anon{}" names of unnamed path elements

  bool contains(const std::string& name) const { return names_.contains(name); }
  bool holds_relationship(const std::string& name) const { return relationships_.contains(name); }
  // Both return true when the name was already present, which then keeps what it held.
  bool insert(const std::string& name) { return !names_.insert(name).second; }
  bool insert_relationship(const std::string& name) {
    if (insert(name)) return true;
    relationships_.insert(name);
    return false;
  }
  // Binds `name` to what `source` holds in `from`.
  bool insert_as(const std::string& name, const BindingScope& from, const std::string& source) {
    return from.holds_relationship(source) ? insert_relationship(name) : insert(name);
  }
  void remove(const std::string& name) {
    names_.erase(name);
    relationships_.erase(name);
  }
};

// The names as an ordered set (byte-wise order, duplicates collapsed).
inline std::set<std::string> sorted_names(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end());
}

// Fails with BindingNotFound "binding `{}` is not in scope" at the first variable, depth first
// and left to right, that the scope lacks. Comprehension and quantifier bodies, EXISTS forms and
// pattern comprehensions are not checked (they bind names of their own).
LowerResult<void> check_bindings_in_scope(const cypher::Expr& expr, const BindingScope& scope);

}  // namespace korvel::plan
