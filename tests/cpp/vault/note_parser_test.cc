/*
 * Checks how the text of a note becomes a ParsedNote, from the split between front matter and body
 * to the links, embeds, aliases and tags gathered from both. Most tests run a table of texts
 * through parse_note and print the text of a case that fails. The helper `front` takes out what
 * the parser adds by itself, so a table names only what the YAML gave. Expected key lists are
 * ordered, so a change in the order of gathering fails here even when the same keys are found.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/core/write_records.h"
#include "korvel/vault/front_matter.h"
#include "korvel/vault/parsed_note.h"

namespace korvel::vault {
namespace {

using core::PropertyList;
using core::PropertyMap;
using core::PropertyValue;
using Keys = std::vector<std::string>;

// These three helpers keep the kind of a value visible in the tables: a quoted "1" is expected as
// S("1"), a bare 1 as I(1).
PropertyValue S(std::string s) { return PropertyValue::str(std::move(s)); }
PropertyValue I(std::int64_t i) { return PropertyValue::i64(i); }
PropertyValue L(PropertyList l) { return PropertyValue::list(std::move(l)); }

// The front-matter properties of a note: everything but the five the parser always sets.
PropertyMap front(const ParsedNote& note) {
  // Works on a copy, since the note is const and some callers go on to use it.
  PropertyMap out = note.properties_;
  for (const char* name : {"path", "body", "key", "content_hash"}) out.erase(name);
  // The title goes only when it equals the stem, the value used when the front matter names none.
  // For "n.md" a front-matter title of "n" would vanish here too, so the tables must not rely on
  // one.
  if (out.count("title") && out.at("title") == S(note.stem_)) out.erase("title");
  return out;
}

// Needs a note whose "body" property exists and is a string.
std::string body(const ParsedNote& note) { return *note.properties_.at("body").get_if<std::string>(); }

TEST(FrontMatterSplit, OpeningAndClosingLines) {
  // When `present` is false, `yaml` is empty and `body` is the whole text, unchanged.
  struct Case {
    std::string text;
    bool present;
    std::string yaml;
    std::string body;
  };
  // The opening line must be exactly three dashes at the very start of the text: a trailing space
  // or a byte order mark before it means no front matter. The closing line is looser at its end,
  // where spaces and tabs may follow and the line end may be missing, but an indented or four-dash
  // line does not close. Without a closing line everything is body. Line ends inside both parts
  // are kept as they were.
  const std::vector<Case> cases = {
      {"---\ntitle: A\n---\nText", true, "title: A\n", "Text"},
      {"---\r\ntitle: A\r\n---\r\nText\r\n", true, "title: A\r\n", "Text\r\n"},
      {"--- \ntitle: A\n---\nText", false, "", "--- \ntitle: A\n---\nText"},
      {"\xEF\xBB\xBF---\ntitle: A\n---\nText", false, "", "\xEF\xBB\xBF---\ntitle: A\n---\nText"},
      {"---\ntitle: A\n", false, "", "---\ntitle: A\n"},
      {"---\na: 1\n---  \t\nB", true, "a: 1\n", "B"},
      {"---\na: 1\n ---\n----\n---", true, "a: 1\n ---\n----\n", ""},
      {"---\n---\nText", true, "", "Text"},
      {"---", false, "", "---"},
      {"---\n", false, "", "---\n"},
  };
  for (const Case& c : cases) {
    const FrontMatterSplit s = split_front_matter(c.text);
    EXPECT_EQ(s.present_, c.present) << c.text;
    EXPECT_EQ(s.yaml_, c.yaml) << c.text;
    EXPECT_EQ(s.body_, c.body) << c.text;
  }
}

TEST(FrontMatter, ValuesOfEveryKind) {
  struct Case {
    std::string yaml;
    PropertyMap want;
  };
  PropertyMap nested;
  nested.emplace("x", I(1));
  nested.emplace("__kept", S("y"));  // the reserved-name filter is for the top level only
  // What cannot be stored is left out by itself and its neighbours stay: nulls, non-finite numbers
  // (1e999 overflows to one), aliases, non-string keys in a nested map and a value that fails its
  // tag. A list of nulls remains as an empty list. An integer too large for 64 bits becomes a
  // double. A root that is not a map, or YAML that cannot be read, gives no properties at all.
  const std::vector<Case> cases = {
      {"a: 1\nb: -7\nc: 0x1F\nd: 0o17\ne: +3", {{"a", I(1)}, {"b", I(-7)}, {"c", I(31)}, {"d", I(15)}, {"e", I(3)}}},
      {"f: 1.5\ng: -2e3\nh: .inf\ni: -.inf\nj: .nan\nk: 1e999", {{"f", PropertyValue::f64(1.5)}, {"g", PropertyValue::f64(-2000)}}},
      {"t: true\nu: False\nv: yes", {{"t", PropertyValue::boolean(true)}, {"u", PropertyValue::boolean(false)}, {"v", S("yes")}}},
      {"s: 'quoted'\nq: \"1\"\nd: 2024-01-01\nn: !!str 5", {{"s", S("quoted")}, {"q", S("1")}, {"d", S("2024-01-01")}, {"n", S("5")}}},
      {"empty:\ntilde: ~\nnull: null\nlist: [1, ~, 2]\nnone: [~, ~]", {{"list", L({I(1), I(2)})}, {"none", L({})}}},
      {"m:\n  x: 1\n  __kept: y\n  1: dropped\n  z: ~", {{"m", PropertyValue::map(nested)}}},
      {"a: &anchor 1\nb: *anchor\nc: [*anchor, 2]", {{"a", I(1)}, {"c", L({I(2)})}}},
      {"big: 99999999999999999999", {{"big", PropertyValue::f64(1e20)}}},
      {"bad: !!int nope\nok: 1", {{"ok", I(1)}}},
      {"[1, 2]", {}},
      {"just a string", {}},
      {"a: [unclosed", {}},
      // The YAML reader repeats empty documents forever on this text; it must end, unread.
      {",", {}},
  };
  for (const Case& c : cases) {
    // The line end before the closing dashes is added here, so the table's YAML texts do without
    // one.
    EXPECT_EQ(front(parse_note("n.md", "---\n" + c.yaml + "\n---\nB")), c.want) << c.yaml;
  }
}

TEST(FrontMatter, DuplicatedKeysKeepTheLastTopLevelOccurrence) {
  struct Case {
    std::string yaml;
    PropertyMap want;
  };
  // A repeated top-level key loses its earlier entries together with their continuation lines. In
  // the third case `a: 1` and the two-line `b` list both go, which leaves a = 3 and b = 4. If the
  // text still has a repeat or an error after that, the note gets no front-matter properties.
  const std::vector<Case> cases = {
      {"a: 1\na: 2\n", {{"a", I(2)}}},
      {"a: 1\nb:\n  - x\na: 2\n", {{"a", I(2)}, {"b", L({S("x")})}}},
      {"# lead\na: 1\nb: [x,\n  y]\na: 3\nb: 4\n", {{"a", I(3)}, {"b", I(4)}}},
      {"m:\n  k: 1\n  k: 2\n", {}},            // nested repeats cannot be rebuilt
      {"a: 1\n\"a\": 2\n", {}},                // one key, two spellings: the rebuild keeps both
      {"a: 1\nb: [\na: 2\n", {}},              // still unreadable after the rebuild
  };
  for (const Case& c : cases) EXPECT_EQ(front(parse_note("n.md", "---\n" + c.yaml + "---\nB")), c.want) << c.yaml;
  // The rebuild works on lines of text. The first `a` goes with its indented line, while lines
  // that are no key, such as "x", "-c" and "#d", stay in place.
  EXPECT_EQ(keep_last_keys("x\na: 1\n  more\nb: 2\na: 3\n-c\n#d\n"), "x\nb: 2\na: 3\n-c\n#d\n");
  // A colon with no space after it makes no key, so "a:1" is not an earlier occurrence of "a: 2"
  // and both stay.
  EXPECT_EQ(keep_last_keys("a:1\na: 2\nurl: http://x\n"), "a:1\na: 2\nurl: http://x\n");
}

TEST(FrontMatter, ReservedKeysAndDerivedProperties) {
  // Apart from `title` and `keep`, these names are reserved, and the values given for them must
  // not reach the note. The title is a list rather than a string, so the stem takes its place.
  const std::string text =
      "---\nkey: k\nlsn: 1\ntombstone: true\nnode_id: x\ncontent_hash: h\n__labels: [a]\nprop_name: p\n"
      "path: p\nbody: b\ntitle: [1]\nkeep: yes\n---\nBody text\n";
  const ParsedNote note = parse_note("dir/Daily Log.md", text);
  EXPECT_EQ(note.stem_, "Daily Log");
  EXPECT_EQ(note.key_, "daily-log");
  // The hash is copied from the note itself, so this comparison does not pin its value; the empty
  // note further down does.
  PropertyMap want{{"keep", S("yes")},
                   {"title", S("Daily Log")},
                   {"path", S("dir/Daily Log.md")},
                   {"body", S("Body text\n")},
                   {"key", S("daily-log")},
                   {"content_hash", note.properties_.at("content_hash")}};
  EXPECT_EQ(note.properties_, want);
  // The id follows from the key alone, which lets a link find its target's id without reading the
  // target.
  EXPECT_EQ(note.node_id_, note_node_id("daily-log"));

  // BLAKE3 of the empty text, the digest's first 16 bytes as the id.
  const ParsedNote empty = parse_note(".md", "");
  EXPECT_EQ(empty.key_, "");
  EXPECT_EQ(empty.node_id_.to_string(), "af1349b9-f5f9-a1a6-a040-4dea36dcc949");
  EXPECT_EQ(empty.properties_.at("content_hash"), S("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  // A string title from the front matter wins over the stem.
  EXPECT_EQ(parse_note("x", "---\ntitle: Named\n---\n").properties_.at("title"), S("Named"));
}

TEST(NoteParse, CrlfLineEndsChangeOnlyTheBody) {
  const std::string lf =
      "---\ntitle: A\ntags: [x]\nrel: '[[R]]'\n---\nText [[B]] #t\n```\n[[hidden]]\n```\n> q `[[c]]` [[D]]\n";
  std::string crlf;
  // The source text has no carriage return of its own, so this changes each line end exactly once.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ParsedNote a = parse_note("n.md", lf);
  ParsedNote b = parse_note("n.md", crlf);
  EXPECT_EQ(body(b), "Text [[B]] #t\r\n```\r\n[[hidden]]\r\n```\r\n> q `[[c]]` [[D]]\r\n");
  // Links of the body come first, then those of the front matter. The fenced [[hidden]] and the
  // [[c]] in a code span are passed over, while [[D]] in the same quote counts.
  EXPECT_EQ(a.links_, (Keys{"b", "d", "r"}));
  // Tags go the other way round: the front matter's come before the body's.
  EXPECT_EQ(a.tags_, (Keys{"x", "t"}));
  // These two properties are set aside because they may follow the exact bytes of the text. All
  // the rest of the two notes must be equal.
  for (ParsedNote* n : {&a, &b}) n->properties_.erase("body"), n->properties_.erase("content_hash");
  EXPECT_EQ(a, b);
}

TEST(NoteParse, StemsAndKeys) {
  // Only a lower-case ".md" or ".markdown" at the end is cut, so "a.b.md" keeps its inner dot and
  // "y.MD" keeps its ending. The key is lower-cased, the stem is not.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"dir/a.b.md", "a.b", "a.b"}, {"x.markdown", "x", "x"},  {"a/Note.md", "Note", "note"},
      {"b/note.md", "note", "note"}, {"y.MD", "y.MD", "y.md"}, {"dir/", "", ""},
  };
  for (const auto& [path, stem, key] : cases) {
    const ParsedNote note = parse_note(path, "");
    EXPECT_EQ(note.stem_, stem) << path;
    EXPECT_EQ(note.key_, key) << path;
  }
  // Neither the directory, the case of the name nor the text enters the id, so these two notes
  // share one.
  EXPECT_EQ(parse_note("a/Note.md", "").node_id_, parse_note("b/note.md", "x").node_id_);
}

TEST(NoteParse, TagsMergeWithTheFrontMatter) {
  struct Case {
    std::string text;
    PropertyValue tags;  // Null: no "tags" property
    Keys note_tags;
  };
  // The property and the note's tag list can differ. With [a, 1, a, '#P', ''] and a body of "#a
  // #b", the property keeps its number and its repeat and gains only b, while the tag list holds
  // each string once. A value that is neither string nor list, such as 5, stays as it is, and then
  // the body's tags are not taken up either. Comparison is by exact case, so "tag" and "Tag" are
  // two tags.
  const std::vector<Case> cases = {
      {"#tag and #Tag #tag", L({S("tag"), S("Tag")}), {"tag", "Tag"}},
      {"---\ntags: tag\n---\n#tag and #Tag #tag", L({S("tag"), S("Tag")}), {"tag", "Tag"}},
      {"---\ntags: 5\n---\n#tag", I(5), {}},
      {"---\ntags: solo\n---\nno tags here", S("solo"), {"solo"}},
      {"---\ntags: [a, 1, a, '#P', '']\n---\n#a #b", L({S("a"), I(1), S("a"), S("#P"), S(""), S("b")}), {"a", "#P", "", "b"}},
      {"`#code` #real\n```\n#fenced\n```", L({S("real")}), {"real"}},
      {"---\ntitle: x\n---\n#first-line\nlater #second", L({S("first-line"), S("second")}), {"first-line", "second"}},
      {"no tags", PropertyValue(), {}},
  };
  for (const Case& c : cases) {
    const ParsedNote note = parse_note("n.md", c.text);
    auto it = note.properties_.find("tags");
    // A missing property is compared as Null, which tells "no tags" apart from an empty list.
    EXPECT_EQ(it == note.properties_.end() ? PropertyValue() : it->second, c.tags) << c.text;
    EXPECT_EQ(note.tags_, c.note_tags) << c.text;
  }
}

TEST(NoteParse, LinksEmbedsAndAliases) {
  // Front-matter links are read from string values and from the strings of a list. The map under
  // `meta`, the title and the aliases give none, and the 3 in the list is skipped.
  const std::string text =
      "---\r\nparent: \"[[Parent]]\"\r\nrelated: ['[[B]]', '[[Z|z]]', 3]\r\nmeta: {up: '[[Hidden]]'}\r\n"
      "title: '[[NotALink]]'\r\naliases: ['Foo Bar', 'foo bar', '', '[[x]]']\r\n---\r\n"
      "See [[B]] and ![[Pic.png]] and [m](Doc.md).\r\n`[[Code]]`\r\n[[B|again]] ![[B]]\r\n";
  const ParsedNote note = parse_note("n.md", text);
  // Body links come first, then the front matter's; the [[B]] under `related` is already known by
  // then.
  EXPECT_EQ(note.links_, (Keys{"b", "doc", "parent", "z"}));
  // Embeds are de-duplicated apart from links, so b stands in both lists.
  EXPECT_EQ(note.embeds_, (Keys{"pic.png", "b"}));
  // Aliases are compared as slugs: 'Foo Bar' and 'foo bar' give one entry and the empty one is
  // dropped.
  EXPECT_EQ(note.aliases_, (Keys{"foo-bar", "[[x]]"}));
  EXPECT_EQ(note.properties_.at("title"), S("[[NotALink]]"));
  EXPECT_EQ(body(note), "See [[B]] and ![[Pic.png]] and [m](Doc.md).\r\n`[[Code]]`\r\n[[B|again]] ![[B]]\r\n");
  // A plain string counts as a list of one alias.
  EXPECT_EQ(parse_note("n.md", "---\naliases: Solo Name\n---\n").aliases_, (Keys{"solo-name"}));
}

// A value nested as deep as a node record can hold is kept; one level deeper is left out, and a
// front matter nested past the reader's bound gives no properties. None of it may overflow the
// stack.
TEST(NoteParse, NestingBounds) {
  // Builds flow lists around a 1, for example "[[1]]" for two levels.
  auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  const ParsedNote ok = parse_note("n.md", "---\nv: " + nested(kMaxPropertyNesting) + "\n---\n");
  ASSERT_TRUE(ok.properties_.count("v"));
  core::NodeWriteRecord record{ok.properties_, 1, {0}};
  // Ties the parser's bound to the record's: if kMaxPropertyNesting grows past what a record can
  // be written with, this fails.
  EXPECT_TRUE(record.to_json().has_value());

  const ParsedNote deeper = parse_note("n.md", "---\nv: " + nested(kMaxPropertyNesting + 1) + "\nw: 2\n---\n");
  const PropertyValue* v = &deeper.properties_.at("v");
  // v starts at the first list, so the loop steps down one time fewer than the bound and ends on
  // the deepest list that was kept.
  for (int i = 1; i < kMaxPropertyNesting; ++i) v = &v->get_if<PropertyList>()->at(0);
  EXPECT_EQ(*v, L({}));  // the innermost list is left out of its parent
  EXPECT_EQ(deeper.properties_.at("w"), I(2));
  EXPECT_TRUE((core::NodeWriteRecord{deeper.properties_, 1, {0}}.to_json().has_value()));

  // One level past the reader's bound and then far past it. The missing `w` shows that the whole
  // front matter is given up, while the body is still split off.
  for (int levels : {kYamlDepthLimit + 1, 100000}) {
    const ParsedNote deep = parse_note("n.md", "---\nv: " + nested(levels) + "\nw: 2\n---\nbody");
    EXPECT_FALSE(deep.properties_.count("w")) << levels;
    EXPECT_EQ(body(deep), "body");
  }
  std::string block = "---\n";
  // The same check for block style: 1000 maps, each key indented by one more space than the last.
  for (int i = 0; i < 1000; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_FALSE(parse_note("n.md", block + "---\n").properties_.count("k"));
  // Deep block quotes in the body must neither exhaust the stack nor hide the link inside them.
  EXPECT_EQ(parse_note("n.md", std::string(200000, '>') + " [[deep]]").links_, (Keys{"deep"}));
}

}  // namespace
}  // namespace korvel::vault
