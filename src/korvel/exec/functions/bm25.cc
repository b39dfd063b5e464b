/*
 * Scores one document against one query: both are cut into terms, the document's term counts are
 * gathered once, and each distinct query term found there adds its damped frequency to the sum.
 */
#include "korvel/exec/functions/bm25.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/read/tokenizer.h"

namespace korvel::exec {
namespace {

constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
constexpr double kAverageDocumentLength = 120.0;

}  // namespace

double bm25_score(std::string_view document, std::string_view query) {
  const std::vector<std::string> document_terms = read::tokenize(document);
  if (document_terms.empty()) return 0.0;
  const std::vector<std::string> query_terms = read::tokenize(query);
  if (query_terms.empty()) return 0.0;

  std::unordered_map<std::string_view, std::size_t> frequency;
  for (const std::string& term : document_terms) ++frequency[term];
  // At 120 terms this is 1.5, so a term found once adds 1 * 2.5 / (1 + 1.5) = 1; at 240 terms it
  // is 2.625 and the same term adds about 0.69.
  const double length_norm =
      kK1 * ((1.0 - kB) + kB * static_cast<double>(document_terms.size()) / kAverageDocumentLength);

  double score = 0.0;
  std::unordered_set<std::string_view> seen;
  for (const std::string& term : query_terms) {
    if (!seen.insert(term).second) continue;
    const auto it = frequency.find(term);
    if (it == frequency.end()) continue;
    const auto tf = static_cast<double>(it->second);
    score += tf * (kK1 + 1.0) / (tf + length_norm);
  }
  return score;
}

}  // namespace korvel::exec
