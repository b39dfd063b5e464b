// The BM25 score of one document for one query, without corpus statistics.
#pragma once

#include <string_view>

namespace korvel::exec {

// BM25 with k1 = 1.5, b = 0.75, the average document length fixed at 120 tokens and every term
// weighing 1 (no inverse document frequency), over the full-text tokenizer's terms. Each distinct
// query term counts once; a document or query without terms scores 0.
double bm25_score(std::string_view document, std::string_view query);

}  // namespace korvel::exec
