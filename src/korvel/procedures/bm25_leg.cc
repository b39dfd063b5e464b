#include "korvel/procedures/bm25_leg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "korvel/exec/query_limits.h"
#include "korvel/procedures/bm25_query.h"
#include "korvel/read/tokenizer.h"

namespace korvel::procedures {
namespace {

constexpr std::size_t kExpansionsPerPrefix = 64;
constexpr std::uint32_t kDeadlineEvery = 4096;

struct Candidate {
  core::NodeId id;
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

double idf(double n, std::uint64_t df) {
  const auto d = static_cast<double>(df);
  return std::log(((n - d) + 0.5) / (d + 0.5) + 1.0);
}

}  // namespace

exec::ExecResult<ScoredIds> bm25_leg_search(const read::Snapshot& snapshot, const std::string& label,
                                            std::vector<std::string> text_properties, std::string_view query_text,
                                            std::optional<std::uint64_t> k) {
  std::sort(text_properties.begin(), text_properties.end());
  text_properties.erase(std::unique(text_properties.begin(), text_properties.end()), text_properties.end());
  const Bm25Query query = parse_bm25_query(query_text);
  if (query.empty()) return ScoredIds{};

  std::set<std::string> vocabulary_set = query.terms;
  for (const auto& phrase : query.phrases) vocabulary_set.insert(phrase.begin(), phrase.end());
  const std::vector<std::string> vocabulary(vocabulary_set.begin(), vocabulary_set.end());
  std::unordered_map<std::string_view, std::size_t> vocabulary_position;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) vocabulary_position.emplace(vocabulary[i], i);

  auto views = snapshot.scan_label(label, text_properties, {});
  if (!views) return std::unexpected(exec::ExecError::from_deadline_checked_read(std::move(views).error()));

  std::uint64_t documents = 0;
  std::uint64_t total_length = 0;
  std::vector<std::uint64_t> document_frequency(vocabulary.size(), 0);
  std::map<std::string, std::uint64_t> prefix_tokens;
  std::vector<Candidate> candidates;
  std::uint32_t since_deadline_check = 0;
  std::string text;
  std::unordered_map<std::string_view, std::uint32_t> frequency;
  for (const read::NodeView& view : *views) {
    text.clear();
    bool any = false;
    for (const auto& name : text_properties) {
      const auto found = view.properties.find(name);
      if (found == view.properties.end()) continue;
      const auto* s = found->second.get_if<std::string>();
      if (!s) continue;
      if (any) text += ' ';
      text += *s;
      any = true;
    }
    if (!any) continue;
    const std::vector<std::string> tokens = read::tokenize(text);
    frequency.clear();
    for (const auto& token : tokens) ++frequency[token];

    Candidate candidate{view.id, tokens.size(), std::vector<std::uint32_t>(vocabulary.size(), 0), {}};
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
    ++documents;
    total_length += tokens.size();
    if (since_deadline_check < kDeadlineEvery - 1) {
      ++since_deadline_check;
    } else {
      since_deadline_check = 0;
      if (exec::deadline_exceeded()) return std::unexpected(exec::ExecError::timeout());
    }
  }

  // The scored terms, ascending: the vocabulary, then up to 64 expansions of each prefix. A
  // term's source is its vocabulary position, or none for an expansion.
  const auto n = static_cast<double>(documents);
  struct Scored {
    double idf;
    std::optional<std::size_t> position;
  };
  std::map<std::string, Scored, std::less<>> scored;
  for (std::size_t i = 0; i < vocabulary.size(); ++i)
    scored.emplace(vocabulary[i], Scored{idf(n, document_frequency[i]), i});
  for (const auto& prefix : query.prefixes) {
    std::size_t examined = 0;
    for (auto it = prefix_tokens.lower_bound(prefix);
         it != prefix_tokens.end() && it->first.starts_with(prefix) && examined < kExpansionsPerPrefix;
         ++it, ++examined) {
      scored.emplace(it->first, Scored{idf(n, it->second), std::nullopt});
    }
  }

  const double average_length =
      documents > 0 ? std::max(static_cast<double>(total_length) / n, 1.0) : 1.0;
  ScoredIds out;
  for (const Candidate& c : candidates) {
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
      sum += (f * 2.5 * s.idf) / (((dl / average_length) * 0.75 + 0.25) * 1.5 + f);
    }
    if (sum > 0.0) out.emplace_back(c.id, sum);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (k && *k < out.size()) out.resize(static_cast<std::size_t>(*k));
  return out;
}

}  // namespace korvel::procedures
