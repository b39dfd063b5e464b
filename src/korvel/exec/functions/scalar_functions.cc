/*
 * Finds a scalar function by name and runs it. The entries of all families are gathered into one
 * table, sorted on first use and only read afterwards. A call lower-cases its name, looks it up by
 * binary search, has its argument count checked where the entry asks for it, and then hands its
 * arguments over to the function. The list of names is read from the same table, which is why it
 * comes out ascending.
 */
#include "korvel/exec/functions/scalar_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "korvel/base/ascii_text.h"
#include "korvel/exec/functions/scalar_function_call.h"

namespace korvel::exec {
namespace {

// Every family's entries in one array sorted by name, built once.
class FunctionTable {
 public:
  FunctionTable() {
    for (auto family : {element_functions(), list_functions(), text_functions(), numeric_functions(),
                        conversion_functions(), temporal_functions(), vector_functions()})
      entries_.insert(entries_.end(), family.begin(), family.end());
    // The binary search in find needs this order. Names must be unique across the families, since
    // the sort does not fix which of two equal names comes first.
    std::sort(entries_.begin(), entries_.end(),
              [](const ScalarFunctionEntry& a, const ScalarFunctionEntry& b) { return a.name_ < b.name_; });
  }

  std::span<const ScalarFunctionEntry> entries() const { return entries_; }

  const ScalarFunctionEntry* find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const ScalarFunctionEntry& e, std::string_view n) { return e.name_ < n; });
    // The search stops at the first name not less than the one wanted, which for an unknown name
    // is a different entry or the end.
    return it != entries_.end() && it->name_ == name ? &*it : nullptr;
  }

 private:
  std::vector<ScalarFunctionEntry> entries_;
};

const FunctionTable& function_table() {
  // Built on the first call; the language guarantees a single initialisation even when threads
  // arrive together.
  static const FunctionTable table;
  return table;
}

}  // namespace

std::expected<core::RuntimeValue, EvalError> call_scalar_function(std::string_view name,
                                                                  std::vector<core::RuntimeValue> arguments,
                                                                  cypher::Span span) {
  const std::string lower = base::ascii_lower(name);
  const ScalarFunctionEntry* entry = function_table().find(lower);
  if (entry == nullptr)
    return std::unexpected(EvalError{fmt::format("function `{}` is not supported in v0", lower), span});
  if (entry->arity_ == ScalarArity::kOne && arguments.size() != 1)
    return std::unexpected(EvalError{fmt::format("`{}` expects exactly 1 argument", lower), span});
  ScalarCall call{entry->name_, std::move(arguments), span};
  return entry->function_(call);
}

std::vector<std::string_view> scalar_function_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : function_table().entries())
    if (!entry.name_.starts_with("__")) names.push_back(entry.name_);
  return names;
}

}  // namespace korvel::exec
