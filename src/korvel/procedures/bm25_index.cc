/*
 * Builds the inverted index that BM25 ranking reads for one node table, and keeps it in the
 * snapshot's derived cache when there is one. One pass over the table's rows joins each row's text
 * and gives the rows with text dense document numbers. The texts are then tokenized in parallel,
 * the terms numbered in byte order, and the postings filled from the renumbered tokens. Each stage
 * needs the one before it finished, and the result is handed out as const.
 */
#include "korvel/procedures/bm25_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "korvel/base/parallel_for.h"
#include "korvel/read/tokenizer.h"

namespace korvel::procedures {

// Bisection, which rests on `terms` being in byte order. The number means something within this
// table's index alone, as each table numbers its own terms.
std::optional<std::uint32_t> Bm25TableIndex::term_number(std::string_view term) const {
  const auto it = std::lower_bound(terms.begin(), terms.end(), term);
  if (it == terms.end() || *it != term) return std::nullopt;
  return static_cast<std::uint32_t>(it - terms.begin());
}

std::uint64_t Bm25TableIndex::bytes() const {
  std::uint64_t n = rows.bytes() + document_of_row.capacity() * 4 + row_of_document.capacity() * 4 + token_offsets.capacity() * 8 +
                    tokens.capacity() * 4 + posting_offsets.capacity() * 8 + postings.capacity() * 4 + 64;
  for (const auto& t : terms) n += sizeof(std::string) + t.capacity();
  return n;
}

std::optional<std::string> document_text(const core::PropertyMap& properties,
                                         const std::vector<std::string>& text_properties) {
  // An optional rather than an empty string, since a property holding "" still makes a document,
  // while no string at all makes none. The values "red" and "fox" give "red fox", so a phrase can
  // match across two properties.
  std::optional<std::string> text;
  for (const auto& name : text_properties) {
    const auto found = properties.find(name);
    if (found == properties.end()) continue;
    const auto* s = found->second.get_if<std::string>();
    if (!s) continue;
    if (text)
      *text += ' ';
    else
      text.emplace();
    *text += *s;
  }
  return text;
}

core::StorageResult<std::shared_ptr<const Bm25TableIndex>> bm25_table_index(
    const read::Snapshot& snapshot, std::uint64_t position, const std::string& label,
    const std::vector<std::string>& text_properties) {
  std::string key;
  if (snapshot.caches()) {
    // The properties must arrive sorted and without repetitions: the same set in another order
    // would give another key and a second index.
    key = fmt::format("bm25\x1f{}\x1f{}", read::derived_table_key(snapshot, position), label);
    for (const auto& p : text_properties) key += fmt::format("\x1f{}", p);
    if (auto hit = snapshot.caches()->derived().get<Bm25TableIndex>(key)) return hit;
  }
  auto index = std::make_shared<Bm25TableIndex>();
  Bm25TableIndex& ix = *index;
  std::vector<std::string> texts;
  auto rows = read::read_table_rows(snapshot, position, label, text_properties,
                                    [&](std::size_t row, const read::LabelSet&, core::PropertyMap& properties) {
                                      auto text = document_text(properties, text_properties);
                                      if (!text) return;
                                      // Fills the gaps left by rows without text: documents in
                                      // rows 0 and 3 alone give 0, none, none, 1. The resize after
                                      // the read does the same for the rows behind the last
                                      // document.
                                      if (ix.document_of_row.size() <= row)
                                        ix.document_of_row.resize(row + 1, Bm25TableIndex::kNoDocument);
                                      ix.document_of_row[row] = static_cast<std::uint32_t>(texts.size());
                                      ix.row_of_document.push_back(static_cast<std::uint32_t>(row));
                                      texts.push_back(std::move(*text));
                                    });
  if (!rows) return std::unexpected(std::move(rows).error());
  ix.rows = std::move(*rows);
  ix.document_of_row.resize(ix.rows.ids.size(), Bm25TableIndex::kNoDocument);

  // Tokenized on the compute pool; the terms are then numbered in first-met order and renumbered
  // in byte order.
  const std::size_t documents = texts.size();
  std::vector<std::vector<std::string>> tokenized(documents);
  base::parallel_for(documents, 512, [&](std::size_t first, std::size_t last) {
    for (std::size_t d = first; d < last; ++d) {
      tokenized[d] = read::tokenize(texts[d]);
      std::string().swap(texts[d]);
    }
  });
  // The keys and `met` view strings inside `tokenized`, which must stay untouched until `terms`
  // has its own copies.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::string_view> met;
  ix.token_offsets.reserve(documents + 1);
  ix.token_offsets.push_back(0);
  for (const auto& doc : tokenized) {
    for (const auto& token : doc) {
      auto [it, fresh] = numbers.try_emplace(token, static_cast<std::uint32_t>(met.size()));
      if (fresh) met.push_back(token);
      ix.tokens.push_back(it->second);
    }
    ix.token_offsets.push_back(ix.tokens.size());
  }
  std::vector<std::uint32_t> order(met.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return met[a] < met[b]; });
  // Maps first-met numbers to sorted ones. If "fox" is met before "ant", `order` is 1, 0 and
  // `renumber` turns token 0 into 1 and token 1 into 0.
  std::vector<std::uint32_t> renumber(met.size());
  ix.terms.reserve(met.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    renumber[order[i]] = i;
    ix.terms.emplace_back(met[order[i]]);
  }
  for (auto& t : ix.tokens) t = renumber[t];
  numbers = {};
  tokenized = {};

  // Postings: each document once per distinct term, in document order.
  std::vector<std::uint64_t> counts(ix.terms.size() + 1, 0);
  std::vector<std::uint32_t> last_doc(ix.terms.size(), Bm25TableIndex::kNoDocument);
  for (std::uint32_t d = 0; d < documents; ++d)
    for (const std::uint32_t t : ix.document_tokens(d))
      if (last_doc[t] != d) {
        last_doc[t] = d;
        ++counts[t + 1];
      }
  // Running sums turn counts into start offsets: terms held by 2 and 1 documents give 0, 2, 1 and
  // then 0, 2, 3. The offsets are copied out before the second pass, which advances `counts[t]` as
  // a write position.
  for (std::size_t t = 0; t < ix.terms.size(); ++t) counts[t + 1] += counts[t];
  ix.posting_offsets = counts;
  ix.postings.resize(counts.back());
  // Without the reset, a term held by a single document would lose its only posting, as `last_doc`
  // would already name that document.
  std::fill(last_doc.begin(), last_doc.end(), Bm25TableIndex::kNoDocument);
  for (std::uint32_t d = 0; d < documents; ++d)
    for (const std::uint32_t t : ix.document_tokens(d))
      if (last_doc[t] != d) {
        last_doc[t] = d;
        ix.postings[counts[t]++] = d;
      }

  std::shared_ptr<const Bm25TableIndex> shared = std::move(index);
  if (snapshot.caches()) snapshot.caches()->derived().insert(std::move(key), shared, shared->bytes());
  return shared;
}

}  // namespace korvel::procedures
