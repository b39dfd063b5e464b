/*
 * Ranks a label's nodes against a text query by BM25 and, on request, loads the ranked nodes. The
 * query is parsed into terms, phrases and prefixes, and the newest live row of each node is found
 * across the memtable and the node tables. Memtable documents are tokenized on the spot, while
 * table documents are first marked live and then matched through their table's postings. Both
 * routes feed the same document count, total length, frequencies and candidate list, and scoring
 * starts only when these are complete. bm25_hit_nodes takes the hits of bm25_leg_rank and fetches
 * their nodes.
 */
#include "korvel/procedures/bm25_leg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/procedures/bm25_index.h"
#include "korvel/procedures/bm25_query.h"
#include "korvel/read/table_row_nodes.h"
#include "korvel/read/tokenizer.h"

namespace korvel::procedures {
namespace {

// Counts tokens looked at in byte order, not by frequency, so a prefix with more matches is scored
// on the first 64 alone.
constexpr std::size_t kExpansionsPerPrefix = 64;
constexpr std::uint32_t kDeadlineEvery = 4096;

// A document that matched the query, with the counts scoring needs, so that its tokens need not be
// kept. `prefix_tf` must be sorted by token, because scoring searches it by bisection.
struct Candidate {
  core::NodeId id;
  std::uint32_t table;  // read::NewestRow::kMemtable, or the position of its table's index
  std::uint32_t row;    // among the memtable versions, or in the table
  std::uint64_t length = 0;
  std::vector<std::uint32_t> vocabulary_tf;  // by vocabulary position
  std::vector<std::pair<std::string, std::uint32_t>> prefix_tf;
};

bool contains_phrase(const std::vector<std::string>& tokens, const std::vector<std::string>& phrase) {
  if (phrase.size() > tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), phrase.begin(), phrase.end()) != tokens.end();
}

bool starts_with_any(std::string_view token, const std::set<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (token.starts_with(p)) return true;
  return false;
}

// The 1.0 inside the logarithm keeps the weight above zero for any `df` up to `n`: with 10
// documents, a term in 1 of them gives ln(7.33), about 1.99, and a term in all 10 gives ln(1.048),
// about 0.05.
double idf(double n, std::uint64_t df) {
  const auto d = static_cast<double>(df);
  return std::log(((n - d) + 0.5) / (d + 0.5) + 1.0);
}

}  // namespace

// Terms and prefixes are alternatives, one match being enough, while each phrase must hold. The
// frequencies also count documents that fail a phrase, so phrases narrow the result without
// changing the weights.
exec::ExecResult<std::vector<Bm25Hit>> bm25_leg_rank(const read::Snapshot& snapshot, const std::string& label,
                                                     std::vector<std::string> text_properties,
                                                     std::string_view query_text, std::optional<std::uint64_t> k) {
  // bm25_table_index needs one order without repetitions for its cache key, and document_text
  // joins the values in this order.
  std::sort(text_properties.begin(), text_properties.end());
  text_properties.erase(std::unique(text_properties.begin(), text_properties.end()), text_properties.end());
  const Bm25Query query = parse_bm25_query(query_text);
  if (query.empty()) return std::vector<Bm25Hit>{};

  // Words of a phrase also score as single terms; the set keeps a word found in both places from
  // counting twice.
  std::set<std::string> vocabulary_set = query.terms;
  for (const auto& phrase : query.phrases) vocabulary_set.insert(phrase.begin(), phrase.end());
  const std::vector<std::string> vocabulary(vocabulary_set.begin(), vocabulary_set.end());
  std::unordered_map<std::string_view, std::size_t> vocabulary_position;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) vocabulary_position.emplace(vocabulary[i], i);

  // The documents are the newest live versions: those of the memtable are tokenized here, those
  // of the tables come from the tables' term indexes.
  auto memtable = read::memtable_versions(snapshot, label);
  if (!memtable) return std::unexpected(exec::ExecError::from_deadline_checked_read(std::move(memtable).error()));
  std::vector<std::shared_ptr<const Bm25TableIndex>> indexes;
  std::vector<const read::TableRowVersions*> tables;
  const std::vector<std::uint64_t> positions = snapshot.sst_index().all_node_ssts();
  exec::HeldMemory held;  // the term indexes the search works on, while it holds them
  for (std::uint64_t position : positions) {
    auto index = bm25_table_index(snapshot, position, label, text_properties);
    if (!index) return std::unexpected(exec::ExecError::from_deadline_checked_read(std::move(index).error()));
    KORVEL_TRY(held.add((*index)->bytes()));
    // The pointer stays valid when the shared pointer moves into `indexes`, which keeps the index
    // alive. `positions`, `tables` and `indexes` line up, so one number selects a table in all
    // three.
    tables.push_back(&(*index)->rows);
    indexes.push_back(std::move(*index));
  }
  const std::vector<read::NewestRow> newest = read::newest_live_rows(*memtable, tables);

  std::uint64_t documents = 0;
  std::uint64_t total_length = 0;
  std::vector<std::uint64_t> document_frequency(vocabulary.size(), 0);
  std::map<std::string, std::uint64_t> prefix_tokens;
  std::vector<Candidate> candidates;
  std::uint32_t since_deadline_check = 0;
  std::unordered_map<std::string_view, std::uint32_t> frequency;
  // Per table, which of its documents are live here.
  std::vector<std::vector<std::uint8_t>> live(indexes.size());
  for (std::size_t t = 0; t < indexes.size(); ++t) live[t].assign(indexes[t]->documents(), 0);
  for (const read::NewestRow& w : newest) {
    std::uint64_t length = 0;
    if (w.table == read::NewestRow::kMemtable) {
      const std::optional<std::string> text = document_text(memtable->views[w.row]->properties, text_properties);
      if (!text) continue;
      const std::vector<std::string> tokens = read::tokenize(*text);
      frequency.clear();
      for (const auto& token : tokens) ++frequency[token];

      Candidate candidate{w.id, w.table, w.row, tokens.size(), std::vector<std::uint32_t>(vocabulary.size(), 0), {}};
      bool matched = false;
      for (std::size_t i = 0; i < vocabulary.size(); ++i) {
        const auto found = frequency.find(vocabulary[i]);
        if (found == frequency.end()) continue;
        candidate.vocabulary_tf[i] = found->second;
        ++document_frequency[i];
        matched = true;
      }
      if (!query.prefixes.empty()) {
        for (const auto& [token, tf] : frequency) {
          if (!starts_with_any(token, query.prefixes)) continue;
          ++prefix_tokens[std::string(token)];
          candidate.prefix_tf.emplace_back(std::string(token), tf);
          matched = true;
        }
      }
      const bool phrases_hold = std::all_of(query.phrases.begin(), query.phrases.end(),
                                            [&](const auto& phrase) { return contains_phrase(tokens, phrase); });
      if (matched && phrases_hold) {
        std::sort(candidate.prefix_tf.begin(), candidate.prefix_tf.end());
        candidates.push_back(std::move(candidate));
      }
      length = tokens.size();
    } else {
      const Bm25TableIndex& index = *indexes[w.table];
      const std::uint32_t d = index.document_of_row[w.row];
      // A row without text counts neither in the number of documents nor in the average length.
      if (d == Bm25TableIndex::kNoDocument) continue;
      // Only marked here: a table's postings also list rows that are not the newest live version,
      // and `visit` filters them out by this flag.
      live[w.table][d] = 1;
      length = index.document_tokens(d).size();
    }
    ++documents;
    total_length += length;
    if (since_deadline_check < kDeadlineEvery - 1) {
      ++since_deadline_check;
    } else {
      since_deadline_check = 0;
      if (exec::deadline_exceeded()) return std::unexpected(exec::ExecError::timeout());
    }
  }

  // The live documents of the tables that hold a vocabulary entry or a token with a prefix.
  for (std::size_t t = 0; t < indexes.size(); ++t) {
    const Bm25TableIndex& index = *indexes[t];
    std::vector<std::optional<std::uint32_t>> vocabulary_terms(vocabulary.size());
    for (std::size_t i = 0; i < vocabulary.size(); ++i) vocabulary_terms[i] = index.term_number(vocabulary[i]);
    std::vector<std::uint32_t> prefix_terms;  // ascending, each once
    for (const auto& prefix : query.prefixes)
      for (auto it = std::lower_bound(index.terms.begin(), index.terms.end(), prefix);
           it != index.terms.end() && it->starts_with(prefix); ++it)
        prefix_terms.push_back(static_cast<std::uint32_t>(it - index.terms.begin()));
    // Overlapping prefixes find the same term: "ca" and "cat" both reach "cats", which must be
    // counted once.
    std::sort(prefix_terms.begin(), prefix_terms.end());
    prefix_terms.erase(std::unique(prefix_terms.begin(), prefix_terms.end()), prefix_terms.end());

    std::vector<std::uint8_t> matched(index.documents(), 0);
    std::vector<std::uint32_t> matched_list;
    // Returns how many live documents hold the term and adds those not seen before to
    // `matched_list`, so that a document matching several terms becomes one candidate.
    auto visit = [&](std::uint32_t term) {
      std::uint64_t holding = 0;
      for (const std::uint32_t d : index.documents_of(term)) {
        if (!live[t][d]) continue;
        ++holding;
        if (!matched[d]) {
          matched[d] = 1;
          matched_list.push_back(d);
        }
      }
      return holding;
    };
    // Has to run for each table, even one ruled out by its phrases below, because the frequencies
    // cover the whole snapshot.
    for (std::size_t i = 0; i < vocabulary.size(); ++i)
      if (vocabulary_terms[i]) document_frequency[i] += visit(*vocabulary_terms[i]);
    for (const std::uint32_t term : prefix_terms)
      if (const std::uint64_t holding = visit(term); holding > 0) prefix_tokens[index.terms[term]] += holding;

    // The phrases as term numbers of this table; a phrase with a word the table lacks holds nowhere.
    std::vector<std::vector<std::uint32_t>> phrases;
    bool phrases_possible = true;
    for (const auto& phrase : query.phrases) {
      auto& numbers = phrases.emplace_back();
      for (const auto& word : phrase) {
        const auto number = index.term_number(word);
        if (!number) phrases_possible = false;
        // The 0 only fills the place of a missing word; the table is left before such a phrase is
        // searched.
        numbers.push_back(number.value_or(0));
      }
    }
    if (!phrases_possible) continue;
    // Arrays from term number to query position let one walk over a document's tokens do all the
    // counting. This one stays empty when no prefix matches here, which the loop below tests
    // before indexing.
    std::vector<std::uint32_t> prefix_slot(prefix_terms.empty() ? 0 : index.terms.size(), UINT32_MAX);
    for (std::size_t j = 0; j < prefix_terms.size(); ++j) prefix_slot[prefix_terms[j]] = static_cast<std::uint32_t>(j);
    std::vector<std::int64_t> vocabulary_slot(index.terms.size(), -1);
    for (std::size_t i = 0; i < vocabulary.size(); ++i)
      if (vocabulary_terms[i]) vocabulary_slot[*vocabulary_terms[i]] = static_cast<std::int64_t>(i);
    std::vector<std::uint32_t> prefix_counts(prefix_terms.size(), 0);
    std::sort(matched_list.begin(), matched_list.end());
    for (const std::uint32_t d : matched_list) {
      const auto doc = index.document_tokens(d);
      const bool phrases_hold = std::all_of(phrases.begin(), phrases.end(), [&](const auto& phrase) {
        return phrase.size() <= doc.size() &&
               std::search(doc.begin(), doc.end(), phrase.begin(), phrase.end()) != doc.end();
      });
      if (!phrases_hold) continue;
      Candidate candidate{index.rows.ids[index.row_of_document[d]], static_cast<std::uint32_t>(t),
                          index.row_of_document[d], doc.size(), std::vector<std::uint32_t>(vocabulary.size(), 0), {}};
      std::fill(prefix_counts.begin(), prefix_counts.end(), 0);
      for (const std::uint32_t term : doc) {
        if (const std::int64_t slot = vocabulary_slot[term]; slot >= 0) ++candidate.vocabulary_tf[slot];
        if (!prefix_slot.empty() && prefix_slot[term] != UINT32_MAX) ++prefix_counts[prefix_slot[term]];
      }
      // Ascending term numbers are ascending tokens, so `prefix_tf` comes out sorted without a
      // sort of its own.
      for (std::size_t j = 0; j < prefix_terms.size(); ++j)
        if (prefix_counts[j] > 0) candidate.prefix_tf.emplace_back(index.terms[prefix_terms[j]], prefix_counts[j]);
      candidates.push_back(std::move(candidate));
    }
  }
  // The scored terms, ascending: the vocabulary, then up to 64 expansions of each prefix. A
  // term's source is its vocabulary position, or none for an expansion.
  const auto n = static_cast<double>(documents);
  struct Scored {
    double idf;
    std::optional<std::size_t> position;
  };
  // Walked in the same term order for each candidate, so equal counts and lengths add up to
  // exactly equal scores and the tie rule on ids applies.
  std::map<std::string, Scored, std::less<>> scored;
  for (std::size_t i = 0; i < vocabulary.size(); ++i)
    scored.emplace(vocabulary[i], Scored{idf(n, document_frequency[i]), i});
  for (const auto& prefix : query.prefixes) {
    std::size_t examined = 0;
    for (auto it = prefix_tokens.lower_bound(prefix);
         it != prefix_tokens.end() && it->first.starts_with(prefix) && examined < kExpansionsPerPrefix;
         ++it, ++examined) {
      // Has no effect when the token is already there as a vocabulary word or through another
      // prefix, so no term scores twice; it still uses up one of the 64.
      scored.emplace(it->first, Scored{idf(n, it->second), std::nullopt});
    }
  }

  // The floor of 1 keeps the division by this value defined when the documents hold no tokens.
  const double average_length =
      documents > 0 ? std::max(static_cast<double>(total_length) / n, 1.0) : 1.0;
  std::vector<std::pair<std::size_t, double>> kept;  // candidate, score
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const Candidate& c = candidates[ci];
    const double dl = static_cast<double>(c.length);
    double sum = 0.0;
    for (const auto& [term, s] : scored) {
      std::uint32_t tf = 0;
      if (s.position) {
        tf = c.vocabulary_tf[*s.position];
      } else {
        const auto found = std::lower_bound(c.prefix_tf.begin(), c.prefix_tf.end(), term,
                                            [](const auto& entry, const std::string& t) { return entry.first < t; });
        if (found != c.prefix_tf.end() && found->first == term) tf = found->second;
      }
      if (tf == 0) continue;
      const auto f = static_cast<double>(tf);
      // Repeats add less and less, and long documents are marked down. With `f` 2 and `idf` 1, a
      // document of average length gets 5 / 3.5, about 1.43, and one twice as long gets 5 / 4.625,
      // about 1.08.
      sum += (f * 2.5 * s.idf) / (((dl / average_length) * 0.75 + 0.25) * 1.5 + f);
    }
    // A candidate matched only by expansions beyond the limit has a sum of 0 and is dropped.
    if (sum > 0.0) kept.emplace_back(ci, sum);
  }
  // Ids break ties, so the cut at `k` does not depend on the order in which candidates were found.
  std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return candidates[a.first].id < candidates[b.first].id;
  });
  if (k && *k < kept.size()) kept.resize(static_cast<std::size_t>(*k));
  std::vector<Bm25Hit> hits;
  hits.reserve(kept.size());
  for (const auto& [ci, score] : kept) {
    const Candidate& c = candidates[ci];
    Bm25Hit& hit = hits.emplace_back(Bm25Hit{c.id, score, std::nullopt, 0, c.row});
    // The hit takes the memtable node itself, since `memtable` ends with this call; a table hit
    // records only where to read it.
    if (c.table == read::NewestRow::kMemtable)
      hit.memtable_node = *memtable->views[c.row];
    else
      hit.table_position = positions[c.table];
  }
  return hits;
}

exec::ExecResult<ScoredIds> bm25_leg_search(const read::Snapshot& snapshot, const std::string& label,
                                            std::vector<std::string> text_properties, std::string_view query,
                                            std::optional<std::uint64_t> k) {
  KORVEL_ASSIGN_OR_RETURN(auto hits, bm25_leg_rank(snapshot, label, std::move(text_properties), query, k));
  ScoredIds out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.emplace_back(hit.id, hit.score);
  return out;
}

// Returns the nodes in the order of `hits`. It needs the snapshot that ranked them, as the table
// positions and rows were taken from it. Memtable nodes are moved out, so the hits can be turned
// into nodes only once.
exec::ExecResult<std::vector<read::NodeView>> bm25_hit_nodes(const read::Snapshot& snapshot,
                                                             std::vector<Bm25Hit>& hits) {
  std::vector<read::NodeView> nodes(hits.size());
  std::map<std::uint64_t, std::vector<std::size_t>> by_table;  // table position -> hits
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].memtable_node)
      nodes[i] = std::move(*hits[i].memtable_node);
    else
      by_table[hits[i].table_position].push_back(i);
  }
  // One read per table. `rows`, `members` and the result run in parallel, which lets entry m go
  // back to its place in the ranking.
  for (const auto& [position, members] : by_table) {
    std::vector<std::uint64_t> rows;
    rows.reserve(members.size());
    for (std::size_t i : members) rows.push_back(hits[i].row);
    auto read = read::table_nodes_at(snapshot, position, rows);
    if (!read) return std::unexpected(exec::ExecError::from_deadline_checked_read(std::move(read).error()));
    for (std::size_t m = 0; m < members.size(); ++m) {
      // The ranking took the row as the id's newest live version of the snapshot.
      if (!(*read)[m]) return std::unexpected(exec::ExecError::from_deadline_checked_read(
                           core::StorageError::invariant("a ranked table row is a tombstone")));
      nodes[members[m]] = std::move(*(*read)[m]);
    }
  }
  return nodes;
}

}  // namespace korvel::procedures
