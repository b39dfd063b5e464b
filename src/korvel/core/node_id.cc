/*
 * Turns UUID text into a NodeId, and a parse failure into an InvalidId error that names the type.
 */
#include "korvel/core/node_id.h"

namespace korvel::core {

Result<NodeId> NodeId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::unexpected(CoreError::invalid_id("NodeId: " + uuid.error().describe()));
  return NodeId(*uuid);
}

}  // namespace korvel::core
