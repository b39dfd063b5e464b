// The property key that reads an element's identity.
#pragma once

#include <string_view>

namespace korvel::plan {

// `x._id` is a node's id text, a relationship's "<src id>:<dst id>". It is computed from the
// element and never stored, so no scan test, index lookup or property read may take it for a
// stored property.
inline constexpr std::string_view kIdentityKey = "_id";

}  // namespace korvel::plan
