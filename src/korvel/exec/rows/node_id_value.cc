// Node ids given as query values: UUID text in any of its forms, or a node.
#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

ExecResult<core::NodeId> parse_node_id_value(const core::RuntimeValue& value, cypher::Span span) {
  if (const auto* text = value.get_if<std::string>()) {
    auto id = core::NodeId::parse(*text);
    if (id) return *id;
    std::string_view reason = id.error().message();
    if (reason.starts_with("NodeId: ")) reason.remove_prefix(8);
    return std::unexpected(ExecError(EvalError{fmt::format("invalid NodeId `{}`: {}", *text, reason), span}));
  }
  if (const core::NodeValue* node = value.node_if()) return node->id_;
  return std::unexpected(
      ExecError(EvalError{fmt::format("NodeId must be a UUID string or Node, got {}", value.type_name()), span}));
}

}  // namespace korvel::exec
