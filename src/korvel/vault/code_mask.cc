#include "korvel/vault/code_mask.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "korvel/vault/text.h"

namespace korvel::vault {
namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Where each line starts, split as the CommonMark parser splits them: at "\n", "\r\n" or "\r".
// line_start[i] is line i + 1; line_start.back() is the text's length.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts.push_back(i + 1);
    }
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

class Masker {
 public:
  explicit Masker(std::string_view body) : body_(body), out_(body), starts_(line_starts(body)) {}

  std::string run() {
    if (body_.size() > kMaxMarkdownBytes) return out_;
    std::unique_ptr<cmark_node, NodeFree> doc(
        cmark_parse_document(body_.data(), body_.size(), CMARK_OPT_SOURCEPOS));
    if (!doc) return out_;
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    cmark_node* block = nullptr;
    std::size_t cursor = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* node = cmark_iter_get_node(it.get());
      const cmark_node_type type = cmark_node_get_type(node);
      if (type == CMARK_NODE_CODE_BLOCK) {
        mask_block(node);
      } else if (type == CMARK_NODE_CODE) {
        cmark_node* parent = leaf_block(node);
        if (parent != block) block = parent, cursor = block_begin(parent);
        cursor = mask_span(node, parent, cursor);
      }
    }
    return out_;
  }

 private:
  // The byte offset of a 1-based line and column, clipped to the text.
  std::size_t offset(int line, int column) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) >= starts_.size()) return body_.size();
    const std::size_t begin = starts_[line - 1];
    return std::min(begin + static_cast<std::size_t>(std::max(column, 1) - 1), body_.size());
  }
  // One past the last byte of a 1-based line, its line end included.
  std::size_t line_end(int line) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) >= starts_.size()) return body_.size();
    return starts_[line];
  }

  void blank(std::size_t from, std::size_t to) {
    to = std::min(to, out_.size());
    for (std::size_t i = from; i < to; ++i) out_[i] = ' ';
  }

  // A code block is whole lines: from its first line's start to its last line's end. Whatever
  // stands before it on the first line can only be container markers ('>', a list marker).
  void mask_block(cmark_node* node) {
    const int first = cmark_node_get_start_line(node);
    const int last = cmark_node_get_end_line(node);
    if (first < 1 || last < first) return;
    blank(starts_[std::min<std::size_t>(first - 1, starts_.size() - 1)], line_end(last));
  }

  static cmark_node* leaf_block(cmark_node* node) {
    cmark_node* p = cmark_node_parent(node);
    while (p != nullptr && cmark_node_parent(p) != nullptr) {
      const cmark_node_type t = cmark_node_get_type(p);
      if (t == CMARK_NODE_PARAGRAPH || t == CMARK_NODE_HEADING) break;
      p = cmark_node_parent(p);
    }
    return p;
  }
  std::size_t block_begin(cmark_node* block) const {
    return offset(cmark_node_get_start_line(block), cmark_node_get_start_column(block));
  }
  std::size_t block_end(cmark_node* block) const { return line_end(cmark_node_get_end_line(block)); }

  std::size_t run_left(std::size_t at) const {
    std::size_t n = 0;
    while (at > n && body_[at - n - 1] == '`') ++n;
    return n;
  }
  std::size_t run_right(std::size_t at) const {
    std::size_t n = 0;
    while (at + n < body_.size() && body_[at + n] == '`') ++n;
    return n;
  }

  // The span [open, close) when the content [from, to) sits between two backtick runs of one
  // length; 0-length otherwise.
  std::pair<std::size_t, std::size_t> verify(std::size_t from, std::size_t to, std::size_t cursor) const {
    if (from > to || to > body_.size()) return {0, 0};
    const std::size_t n = run_left(from);
    if (n == 0 || from - n < cursor) return {0, 0};
    if (run_right(to) != n) return {0, 0};
    return {from - n, to + n};
  }

  // Masks one code span and returns where the next search in its block starts. The parser's
  // inline columns are exact on a block's first line but not always after it (indented
  // continuation lines, block-quote markers, tabs), so a position is accepted only when the
  // backticks around it agree; otherwise the span is found from the cursor by the code-span
  // rule (a backtick run closed by the next run of the same length).
  std::size_t mask_span(cmark_node* node, cmark_node* block, std::size_t cursor) {
    const int line = cmark_node_get_start_line(node);
    const int end_line = cmark_node_get_end_line(node);
    const std::size_t from = offset(line, cmark_node_get_start_column(node));
    const std::size_t to = offset(end_line, cmark_node_get_end_column(node)) + 1;
    auto span = verify(from, to, cursor);
    if (span.first == span.second) span = search(cursor, block_end(block));
    if (span.first == span.second) return cursor;
    blank(span.first, span.second);
    return span.second;
  }

  std::pair<std::size_t, std::size_t> search(std::size_t from, std::size_t limit) const {
    limit = std::min(limit, body_.size());
    std::size_t i = from;
    while (i < limit) {
      if (body_[i] == '\\' && i + 1 < limit) {
        i += 2;
        continue;
      }
      if (body_[i] != '`') {
        ++i;
        continue;
      }
      const std::size_t n = run_right(i);
      for (std::size_t j = i + n; j < limit;) {
        if (body_[j] != '`') {
          ++j;
          continue;
        }
        const std::size_t m = run_right(j);
        if (m == n) return {i, j + m};
        j += m;
      }
      i += n;
    }
    return {0, 0};
  }

  std::string_view body_;
  std::string out_;
  std::vector<std::size_t> starts_;
};

}  // namespace

std::string mask_code(std::string_view body) {
  std::string masked = Masker(body).run();
  return lossy_utf8(masked);
}

}  // namespace korvel::vault
