/*
 * Checks the text scanners that find references in a note and the slug rule that turns their
 * targets into keys. Wikilinks and Markdown links both end in slugged keys, so different spellings
 * of one target meet in one entry; tags keep their spelling. Code must not yield links, and
 * mask_code is tested for blanking it without moving the text around it. The tests are tables of
 * input and expected output, with results in order of first appearance.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/vault/code_mask.h"
#include "korvel/vault/references.h"
#include "korvel/vault/slug.h"

namespace korvel::vault {
namespace {

using Keys = std::vector<std::string>;

TEST(Slug, Slugify) {
  // Runs of white space, '-' and '_' become a single '-', and those at either end are dropped, so
  // a text of separators alone gives an empty slug. Letters are lower-cased beyond ASCII too, and
  // a '/' stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello   World  ", "hello-world"},
      {"a_b-c d", "a-b-c-d"},
      {"--x--", "x"},
      {"Été.Plan/Notes", "été.plan/notes"},
      {"___", ""},
      {"", ""},
      {"Daily Log", "daily-log"},
      {"A\u00A0B\u3000C", "a-b-c"},           // Unicode white space separates
      {"ΟΔΟΣ", "οδοσ"},                        // no final-sigma rule
      {"İx", "i\u0307x"},                      // the full mapping, two characters
      {"Q&A: (draft) #1", "q&a:-(draft)-#1"},  // punctuation other than '-' and '_' stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

TEST(Slug, WikilinkTargetKey) {
  for (const char* text : {"Some Note", "Some Note|shown text", "Some Note#Heading", "folder/Some Note", " some note "}) {
    EXPECT_EQ(wikilink_target_key(text), "some-note") << text;
  }
  // Nothing is left to name a note once the heading, the shown text or the folder is cut away, so
  // there is no key rather than an empty one.
  for (const char* text : {"#Heading", "|x", "folder/", "  ", "___"}) {
    EXPECT_EQ(wikilink_target_key(text), std::nullopt) << text;
  }
  // A wikilink keeps its ".md", unlike a Markdown link, whose extension is cut.
  EXPECT_EQ(wikilink_target_key("Note.md"), "note.md");
  // The shown text is cut before the folder. The other order would look for the last '/' behind
  // the bar and give "d".
  EXPECT_EQ(wikilink_target_key("a/b|c/d"), "b");
}

TEST(Wikilinks, LinksAndEmbeds) {
  struct Case {
    std::string body;
    Keys links;
    Keys embeds;
  };
  // Links and embeds are de-duplicated separately, each by key. A target that is empty, holds a
  // ']' or crosses a line end is no link. HTML blocks are searched, code is not.
  const std::vector<Case> cases = {
      {"[[A]] [[a]] ![[A]]", {"a"}, {"a"}},
      {"![[diagram.png]]", {}, {"diagram.png"}},
      {"[[]] [[a]b]] [[broken\nline]] [[#Heading]] [[|x]] [[folder/]]", {}, {}},
      {"[[One]][[Two|t]] ![[Three#x]]", {"one", "two"}, {"three"}},
      {"`[[code span]]` [[real]]\n\n```\n[[fenced]]\n```\n\n    [[indented]]\n", {"real"}, {}},
      {"<div>\n[[in html]]\n</div>\n", {"in-html"}, {}},
  };
  for (const Case& c : cases) {
    const WikilinkScan scan = scan_wikilinks_and_embeds(c.body);
    EXPECT_EQ(scan.links_, c.links) << c.body;
    EXPECT_EQ(scan.embeds_, c.embeds) << c.body;
  }
}

TEST(MarkdownLinks, KeysOfLocalNoteLinks) {
  struct Case {
    std::string body;
    Keys keys;
  };
  // Query and fragment are cut, both kinds of slash end a folder, and the extension is matched in
  // any case. Percent escapes are decoded, so "a%41.md" gives "aa", while an invalid one stays as
  // written. An escaped slash gives no key instead of acting as a folder. Wikilinks in the same
  // text are not collected here.
  const std::vector<Case> cases = {
      {"[x](Other%20Note.md)", {"other-note"}},
      {"[x](<../dir/Other Note.MD#part>)", {"other-note"}},
      {"[x](Other-Note.markdown?v=1)", {"other-note"}},
      {"[x](dir\\Win.md)", {"win"}},
      {"[x][ref]\n\n[ref]: <My Ref.md>", {"my-ref"}},
      {"<note.md>", {}},  // an autolink needs a scheme, so this one is HTML, not a link
      {"[x](:a.md) [y](<my notes:b.md>)", {}},  // no scheme, but a ':' is never part of a key
      {"[x](%.md)", {"%"}},
      {"[x](ftp://site/a.md) [x](//host/a.md) [x](mailto:someone) [x](C:/notes/a.md) [x](#local)", {}},
      {"[x](notes.txt) [x](a%2Fb.md) ![x](pic.md) [x](.md)", {}},
      {"`[x](code.md)`\n\n    [y](indented.md)\n", {}},
      {"<div>\n[x](html.md)\n</div>\n", {}},  // inside an HTML block it is no link
      {"[[B]]\n[y](B.md) [z](c.md)\n[[C]]", {"b", "c"}},
      {"[x](a%41.md) [y](%zz.md)", {"aa", "%zz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_markdown_links(c.body), c.keys) << c.body;
}

TEST(FrontMatterWikilinks, OnlyAWholeSingleWikilinkCounts) {
  // `seen` and `out` live across the calls, which is why the later "[[parent]]" adds nothing.
  std::unordered_set<std::string> seen;
  Keys out;
  for (const char* v : {"[[Parent]]", "  [[Other|x]]  ", "see [[A]]", "[[A]] and [[B]]", "![[E]]", "[[a\nb]]",
                        "[[parent]]", "[[]]", "[[a]]b]]"}) {
    scan_wikilinks(v, seen, out);
  }
  EXPECT_EQ(out, (Keys{"parent", "other"}));
}

TEST(Tags, WhatCountsAsATag) {
  struct Case {
    std::string text;
    Keys tags;
  };
  // A tag needs the start of the text or white space, Unicode kinds included, before its '#', and
  // digits alone do not make one. It ends at the first character that cannot belong to it, so
  // "#tag#more" gives only "tag". Repeats are kept at this level.
  const std::vector<Case> cases = {
      {"#tag #Tag #area/topic #a-b #_x #1a", {"tag", "Tag", "area/topic", "a-b", "_x", "1a"}},
      {"#123 a#tag # Heading (#tag) #", {}},
      {"#tag, #tag#more #trail/ #- #/", {"tag", "tag", "trail/", "-", "/"}},
      {"first\n#second\tthird #été #日本", {"second", "été", "日本"}},
      {"x\u00A0#nbsp x\u3000#ideo", {"nbsp", "ideo"}},
      {"#a#b #c", {"a", "c"}},  // '^' is the start of the text, not where the last match ended
  };
  for (const Case& c : cases) EXPECT_EQ(scan_tags(c.text), c.tags) << c.text;
}

TEST(CodeMask, BlanksCodeAndKeepsLength) {
  struct Case {
    std::string body;
    std::string masked;
  };
  // Each byte of code, its backticks, fences and inner line ends included, becomes one space:
  // "`b`" turns into three. The case with a NUL passes its length, since the constructor from a
  // plain literal would stop at that byte.
  const std::vector<Case> cases = {
      {"a `b` c", "a     c"},
      {"x ``a`b`` y", "x         y"},
      {"\\`not code` here", "\\`not code` here"},
      {"```\n#t\n```\nafter", "           after"},
      {"```\r\n#t\r\n```\r\nafter", "              after"},
      {"text\n\n    code #t\n\nmore", "text\n\n             more"},  // with the blank line after it
      {"para\n  more `c` end", "para\n  more     end"},   // an indented continuation line
      {"- item `a`\n  next `b`", "- item    \n  next    "},  // list item continuation
      {"> q `a`\n> r `b`", "> q    \n> r    "},
      {"> q\nlazy `a`", "> q\nlazy    "},
      {"# Head `x` #", "# Head     #"},
      {"<div>`kept`</div>", "<div>`kept`</div>"},
      {"`open only", "`open only"},
      {"   lead `a`\nnext `bb` x", "   lead    \nnext      x"},
      {"`multi\nline` #t", "             #t"},  // the line end inside the span too
      {"`a\r\nb` c", "       c"},
      {"- a\n\n\t`tab` x", "- a\n\n\t      x"},
      {std::string("nul\0 `c` d", 11), std::string("nul\0     d", 11)},
      {"[x](`u`) `v`", "[x](`u`)    "},  // a link destination is no code span
  };
  for (const Case& c : cases) {
    const std::string got = mask_code(c.body);
    EXPECT_EQ(got, c.masked) << c.body;
    // Lengths are in bytes. Equal size means an offset in the masked text points at the same place
    // in the body.
    EXPECT_EQ(got.size(), c.body.size());
  }
}

}  // namespace
}  // namespace korvel::vault
