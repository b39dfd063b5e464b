// Searching a large ascending list of node ids. Ids are random or counted, so they lie about evenly
// over their range: a few guesses from the key's value narrow the list faster than halving it, each
// guess one read where halving a million ids reads twenty lines apart. Unevenly spread ids cost only
// the guesses before the halving takes over.
#pragma once

#include <cstddef>
#include <span>

#include "korvel/core/node_id.h"

namespace korvel::core {

// The position of the first id in `ids` (ascending) not less than `key`, as std::lower_bound.
std::size_t lower_bound_id(std::span<const NodeId> ids, const NodeId& key);

}  // namespace korvel::core
