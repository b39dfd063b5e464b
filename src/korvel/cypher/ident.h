// A name taken from the query text.
#pragma once

#include <string>

#include "korvel/cypher/token.h"

namespace korvel::cypher {

struct Ident {
  std::string name;  // for a backtick name: the text between the backticks, `` reduced to `
  Span span;         // the token's span, backticks included
  bool quoted = false;
  bool operator==(const Ident&) const = default;
};

}  // namespace korvel::cypher
