// Okapi BM25 over the nodes of one label, with every statistic (document count, document
// frequencies, average length) counted over the documents read by the call: no index is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/exec/exec_error.h"
#include "korvel/procedures/fusion.h"
#include "korvel/read/snapshot.h"

namespace korvel::procedures {

// A document is a node with at least one of `text_properties` as a string: those strings in
// ascending name order joined by one space. The pairs are best first, equal scores in ascending
// node-id order, only positive scores, at most `k` when given.
exec::ExecResult<ScoredIds> bm25_leg_search(const read::Snapshot& snapshot, const std::string& label,
                                            std::vector<std::string> text_properties, std::string_view query,
                                            std::optional<std::uint64_t> k);

}  // namespace korvel::procedures
