// A full-text query text read into the terms it scores, the phrases a document must contain and
// the prefixes (a word followed by `*`) it expands.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::procedures {

struct Bm25Query {
  std::set<std::string> terms;                  // ascending by bytes
  std::vector<std::vector<std::string>> phrases;  // query order, duplicates kept, none empty
  std::set<std::string> prefixes;               // ascending by bytes
  bool empty() const { return terms.empty() && phrases.empty() && prefixes.empty(); }
};

// Text between double quotes (or after an unmatched one) is a phrase of its tokens. Outside
// quotes every token is a term, except that the last token of a word directly followed by `*`
// is a prefix. The words of a phrase are scored as terms as well.
Bm25Query parse_bm25_query(std::string_view text);

}  // namespace korvel::procedures
