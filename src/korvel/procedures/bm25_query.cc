/*
 * Cuts the query text at double quotes and handles the pieces in turn, alternating between outside
 * and inside. Pieces outside are scanned for alphanumeric runs, whose tokens become terms or
 * prefixes; each piece inside is tokenized whole into at most one phrase.
 */
#include "korvel/procedures/bm25_query.h"

#include "korvel/base/utf8.h"
#include "korvel/read/tokenizer.h"

namespace korvel::procedures {
namespace {

void parse_outside(std::string_view segment, Bm25Query& query) {
  std::vector<std::string> tokens;
  auto flush_run = [&](std::size_t begin, std::size_t end, bool prefix) {
    tokens.clear();
    read::push_run_tokens(segment.substr(begin, end - begin), tokens);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // A run can give several tokens, and only the last one touches the `*`, so the earlier ones
      // stay plain terms.
      if (prefix && i + 1 == tokens.size()) {
        query.prefixes.insert(std::move(tokens[i]));
      } else {
        query.terms.insert(std::move(tokens[i]));
      }
    }
  };
  std::size_t at = 0;
  std::size_t run_begin = 0;
  bool in_run = false;
  while (at < segment.size()) {
    const std::size_t begin = at;
    // An ill-formed byte is a separator, like any other character that is not alphanumeric.
    const auto c = base::decode_utf8(segment, at);
    if (!c) ++at;
    const bool alnum = c && read::is_alphanumeric(*c);
    if (alnum && !in_run) {
      run_begin = begin;
      in_run = true;
    } else if (!alnum && in_run) {
      // The character that ends the run decides: in `data*` the last token becomes a prefix, in
      // `data *` a space ends the run and its tokens are all terms.
      flush_run(run_begin, begin, c && *c == U'*');
      in_run = false;
    }
  }
  if (in_run) flush_run(run_begin, segment.size(), false);
}

}  // namespace

Bm25Query parse_bm25_query(std::string_view text) {
  Bm25Query query;
  bool inside = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t quote = text.find('"', begin);
    const std::string_view segment = text.substr(begin, quote == std::string_view::npos ? text.size() - begin
                                                                                        : quote - begin);
    if (inside) {
      auto tokens = read::tokenize(segment);
      if (!tokens.empty()) query.phrases.push_back(std::move(tokens));
    } else {
      parse_outside(segment, query);
    }
    // With no closing quote the piece runs to the end of the text, so `a "b c` still yields the
    // phrase of `b c`.
    if (quote == std::string_view::npos) break;
    begin = quote + 1;
    inside = !inside;
  }
  return query;
}

}  // namespace korvel::procedures
