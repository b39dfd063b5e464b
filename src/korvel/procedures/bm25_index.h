// The term index of the documents of one node table for one label and set of text properties:
// each document's tokens (as term numbers, in text order) and, per term, the documents holding it.
// The BM25 leg counts its statistics over the documents that are the newest live versions of the
// snapshot, so an index stays valid for as long as its table exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/read/snapshot.h"
#include "korvel/read/table_rows.h"

namespace korvel::procedures {

struct Bm25TableIndex {
  static constexpr std::uint32_t kNoDocument = UINT32_MAX;

  read::TableRowVersions rows;
  std::vector<std::uint32_t> document_of_row;  // kNoDocument: no text property holds a string
  std::vector<std::uint32_t> row_of_document;
  std::vector<std::string> terms;              // ascending by bytes; a term's number is its position
  std::vector<std::uint64_t> token_offsets;    // per document, into `tokens`; one more than documents
  std::vector<std::uint32_t> tokens;           // term numbers, each document's in text order
  std::vector<std::uint64_t> posting_offsets;  // per term, into `postings`; one more than terms
  std::vector<std::uint32_t> postings;         // the documents holding each term, ascending

  std::size_t documents() const { return token_offsets.empty() ? 0 : token_offsets.size() - 1; }
  std::span<const std::uint32_t> document_tokens(std::uint32_t d) const {
    return {tokens.data() + token_offsets[d], tokens.data() + token_offsets[d + 1]};
  }
  std::span<const std::uint32_t> documents_of(std::uint32_t term) const {
    return {postings.data() + posting_offsets[term], postings.data() + posting_offsets[term + 1]};
  }
  std::optional<std::uint32_t> term_number(std::string_view term) const;
  std::uint64_t bytes() const;
};

// The index of the node table at `position` for (`label`, `text_properties`, sorted and without
// repetitions): from the snapshot's derived cache when held there, else built and offered to it.
core::StorageResult<std::shared_ptr<const Bm25TableIndex>> bm25_table_index(
    const read::Snapshot& snapshot, std::uint64_t position, const std::string& label,
    const std::vector<std::string>& text_properties);

// The text of a document: the string values among `text_properties` (sorted) joined by one
// space; nothing when none is a string.
std::optional<std::string> document_text(const core::PropertyMap& properties,
                                         const std::vector<std::string>& text_properties);

}  // namespace korvel::procedures
