/*
 * Loads vaults made of real files and reads the resulting graph back from the store. A test writes
 * notes into the scratch directory, `load` hands the directory, the session and a maker of
 * snapshots to load_vault, and the helpers `ids_of`, `edges_of` and `node` read what was
 * committed. Tests compare the returned counters as well as the stored graph, because the two can
 * differ: a repeated tag link is counted twice but stored as one edge. Writes staged through
 * `world_` before a load play the part of the client's own work, which the load must not lose.
 */
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../read/session_world.h"
#include "korvel/read/edge_scan.h"
#include "korvel/vault/vault_graph.h"
#include "korvel/vault/vault_load.h"

namespace korvel::vault {
namespace {

namespace fs = std::filesystem;
using core::NodeId;
using Pairs = std::set<std::pair<NodeId, NodeId>>;

// Node ids are computed from the key or the tag text, so a test can name a node it expects without
// looking it up first.
NodeId note(std::string_view key) { return note_node_id(key); }
NodeId tag(std::string_view text) { return tag_node_id(text); }

// A vault written into a scratch directory, loaded through a real session on a memory store.
class VaultLoad : public ::testing::Test {
 protected:
  // A fatal failure in here makes the test framework skip the test body, so no test runs without
  // its directory.
  void SetUp() override {
    const char* base = std::getenv("KORVEL_TEST_TMP");
    // The variable moves the scratch directories elsewhere; without it the system's temporary
    // directory is used.
    fs::path parent = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string templ = (parent / "vaultload-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so the path is taken from `templ` only after the
    // call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends as given. An existing file is replaced, and the temporary stream
    // closes at the end of the statement, so the text is on disk before a load starts.
    std::ofstream(p, std::ios::binary) << text;
  }
  void remove(const std::string& rel) { fs::remove(dir_ / rel); }

  Result<VaultLoadStats> load(VaultLoadOptions options = {}) {
    // The callback lets the loader ask for a snapshot when it needs one, in place of a single one
    // taken before the load.
    return load_vault(dir_.string(), options, world_.session(), [this] { return world_.snapshot(); });
  }
  // A failed load marks the test as failed and returns zero counters, so the caller's comparisons
  // can still run.
  VaultLoadStats load_ok(VaultLoadOptions options = {}) {
    auto r = load(options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : VaultLoadStats{};
  }

  // Returns a set, so the order of the scan does not matter to the comparison.
  std::set<NodeId> ids_of(const std::string& label) {
    auto nodes = world_.snapshot()->scan_label(label);
    EXPECT_TRUE(nodes.has_value());
    std::set<NodeId> out;
    for (const auto& n : *nodes) out.insert(n.id);
    return out;
  }
  // Pairs run from source to target, so a link in the wrong direction fails the comparison.
  Pairs edges_of(const std::string& type) {
    auto edges = read::scan_edge_type(*world_.snapshot(), type);
    EXPECT_TRUE(edges.has_value());
    Pairs out;
    for (const auto& e : *edges) out.emplace(e.src, e.dst);
    return out;
  }
  // A node that does not exist is an empty answer, not an error. Only a lookup that itself fails
  // marks the test as failed.
  read::NodeAnswer node(const std::string& label, const NodeId& id) {
    auto n = world_.snapshot()->lookup_node(label, id);
    EXPECT_TRUE(n.has_value());
    return n ? *n : read::NodeAnswer{};
  }

  fs::path dir_;
  // The framework builds a new fixture for each test, so each one starts with its own world.
  read::testing::SessionWorld world_{"vault", core::Schema{}};
};

TEST_F(VaultLoad, NotesLinksEmbedsAliasesAndTagsBecomeTheGraph) {
  // "bee" is no note's key and resolves only through an alias, [[a]] is a link to the note itself,
  // and the embeds are counted apart from the links.
  write("a.md", "Links [[B]], [[bee]], [[missing]] and [[a]].\nEmbeds ![[b]] and ![[gone]].\n#proj/x/y #solo\n");
  write("sub/b.md", "---\naliases: [Bee, c]\n---\nback to [[A]] #solo\n");
  write("c.md", "c\n");
  write("d.md", "---\naliases: [bee]\n---\nd claims bee too\n");
  const VaultLoadStats s = load_ok();

  // Counters not set here stay at their defaults, so the comparison also catches collisions,
  // placeholders or prunes that should not happen.
  VaultLoadStats want;
  want.notes_loaded_ = 4;
  want.links_resolved_ = 4;  // a->b, a->d (through the alias), a->a, b->a
  want.links_dangling_ = 1;
  want.embeds_resolved_ = 1;
  want.embeds_dangling_ = 1;
  want.aliases_registered_ = 1;  // 'c' is a note key; 'bee' goes to d.md, before sub/b.md
  want.tags_loaded_ = 4;         // proj/x/y, proj/x, proj, solo
  want.tag_links_ = 3;
  want.subtag_edges_ = 2;
  EXPECT_EQ(s, want);

  EXPECT_EQ(ids_of("Note"), (std::set<NodeId>{note("a"), note("b"), note("c"), note("d")}));
  EXPECT_EQ(edges_of("LINKS_TO"),
            (Pairs{{note("a"), note("b")}, {note("a"), note("d")}, {note("a"), note("a")}, {note("b"), note("a")}}));
  EXPECT_EQ(edges_of("EMBEDS"), (Pairs{{note("a"), note("b")}}));
  EXPECT_EQ(ids_of("Tag"), (std::set<NodeId>{tag("proj/x/y"), tag("proj/x"), tag("proj"), tag("solo")}));
  EXPECT_EQ(edges_of("TAGGED"), (Pairs{{note("a"), tag("proj/x/y")}, {note("a"), tag("solo")}, {note("b"), tag("solo")}}));
  EXPECT_EQ(edges_of("SUBTAG_OF"), (Pairs{{tag("proj/x/y"), tag("proj/x")}, {tag("proj/x"), tag("proj")}}));
  const auto t = node("Tag", tag("proj/x"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->properties.at("name"), core::PropertyValue::str("proj/x"));
  EXPECT_EQ(t->schema_version, 1u);
  const auto b = node("Note", note("b"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->properties.at("path"), core::PropertyValue::str("sub/b.md"));
  // Nothing may be left staged, or the snapshots above would not show the whole load.
  EXPECT_EQ(world_.session().staged().size(), 0u);  // the load commits before it returns

  // A second load lands on the same nodes and edges and counts the same.
  EXPECT_EQ(load_ok(), want);
  // The repeated load must not add a second copy of an edge or a tag.
  EXPECT_EQ(edges_of("LINKS_TO").size(), 4u);
  EXPECT_EQ(ids_of("Tag").size(), 4u);
}

TEST_F(VaultLoad, TheLastNoteOfACollidingKeyStandsAndBothLinksLeaveIt) {
  // Both names slug to "foo", so the two files compete for one node.
  write("a/Foo.md", "[[x]] #t");
  write("b/foo.md", "[[y]] [[x]] #t");
  write("x.md", "");
  write("y.md", "");
  const VaultLoadStats s = load_ok();
  EXPECT_EQ(s.name_collisions_, 1u);
  // Counts the files read, not the nodes: four files end up as three notes.
  EXPECT_EQ(s.notes_loaded_, 4u);
  EXPECT_EQ(s.links_resolved_, 2u);  // foo->x once, de-duplicated
  EXPECT_EQ(s.tag_links_, 2u);       // the tag-link list keeps its repeat
  // The links of both files leave from the one node, including those of the file whose properties
  // were replaced.
  EXPECT_EQ(edges_of("LINKS_TO"), (Pairs{{note("foo"), note("x")}, {note("foo"), note("y")}}));
  EXPECT_EQ(edges_of("TAGGED"), (Pairs{{note("foo"), tag("t")}}));
  // The path shows which file won, here the one that comes later in path order.
  EXPECT_EQ(node("Note", note("foo"))->properties.at("path"), core::PropertyValue::str("b/foo.md"));
}

TEST_F(VaultLoad, PlaceholdersStandInForMissingTargetsUntilTheNoteArrives) {
  // Both spellings slug to "ghost", so two links and one embed share one missing target.
  write("a.md", "[[Ghost]] ![[ghost]]");
  write("b.md", "[[ghost]]");
  VaultLoadOptions opts;
  opts.placeholders_ = true;
  const VaultLoadStats s = load_ok(opts);
  EXPECT_EQ(s.placeholders_created_, 1u);
  // A link to a placeholder still counts as dangling, although its edge is written.
  EXPECT_EQ(s.links_dangling_, 2u);
  EXPECT_EQ(s.embeds_dangling_, 1u);
  EXPECT_EQ(s.links_resolved_, 0u);
  EXPECT_EQ(s.embeds_resolved_, 0u);
  EXPECT_EQ(edges_of("LINKS_TO"), (Pairs{{note("a"), note("ghost")}, {note("b"), note("ghost")}}));
  EXPECT_EQ(edges_of("EMBEDS"), (Pairs{{note("a"), note("ghost")}}));
  auto ghost = node("Note", note("ghost"));
  ASSERT_TRUE(ghost.has_value());
  // The whole property map is compared, so a placeholder carries nothing else. Its title is the
  // key, not the spelling used in a link.
  EXPECT_EQ(ghost->properties,
            (core::PropertyMap{{"key", core::PropertyValue::str("ghost")},
                               {"placeholder", core::PropertyValue::boolean(true)},
                               {"title", core::PropertyValue::str("ghost")}}));

  write("ghost.md", "here now");
  const VaultLoadStats again = load_ok(opts);
  EXPECT_EQ(again.placeholders_created_, 0u);
  EXPECT_EQ(again.links_resolved_, 2u);
  ghost = node("Note", note("ghost"));
  ASSERT_TRUE(ghost.has_value());
  // The note has the placeholder's id and replaces its properties as a whole. If they were merged,
  // the old flag would survive.
  EXPECT_FALSE(ghost->properties.contains("placeholder"));

  // Without placeholders a dangling target gets no node and no edge.
  remove("ghost.md");
  VaultLoadOptions plain;
  // The earlier loads left the ghost node and its edges in the store, and pruning is what removes
  // them once the file is gone.
  plain.prune_ = true;
  const VaultLoadStats pruned = load_ok(plain);
  EXPECT_EQ(pruned.links_dangling_, 2u);
  // The ghost note goes together with the two links and the embed that pointed at it.
  EXPECT_EQ(pruned.notes_pruned_, 1u);
  EXPECT_EQ(pruned.links_pruned_, 2u);
  EXPECT_EQ(pruned.embeds_pruned_, 1u);
  EXPECT_EQ(ids_of("Note"), (std::set<NodeId>{note("a"), note("b")}));
  EXPECT_TRUE(edges_of("LINKS_TO").empty());
}

TEST_F(VaultLoad, NestedTagsNameTheirParents) {
  struct Case {
    std::string tag;
    std::set<std::string> tags;
    std::set<std::pair<std::string, std::string>> subtags;
  };
  // A parent is what stands before the last '/', repeated until no slash is left: "a//b" gives
  // "a/", then "a". A cut that would leave nothing ends the chain, so "/x" has no parent.
  const std::vector<Case> cases = {
      {"a/b/c", {"a/b/c", "a/b", "a"}, {{"a/b/c", "a/b"}, {"a/b", "a"}}},
      {"/x", {"/x"}, {}},
      {"x/", {"x/", "x"}, {{"x/", "x"}}},
      {"a//b", {"a//b", "a/", "a"}, {{"a//b", "a/"}, {"a/", "a"}}},
      {"Work", {"Work"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // A world of its own for each case, since tags of an earlier case would otherwise show up in
    // the scans.
    read::testing::SessionWorld world("tags", core::Schema{});
    ParsedNote n;
    // The note is put together by hand, so tags that the text scanner might never produce can
    // reach the graph builder.
    n.key_ = "n";
    n.node_id_ = note("n");
    // The extra "work" is in every case. Next to "Work" it shows that tags differing only in case
    // are separate nodes.
    n.tags_ = {c.tag, "work"};
    VaultLoadStats s;
    ASSERT_TRUE(build_vault_graph({n}, world.session(), {}, [&] { return world.snapshot(); }, s).has_value());
    // The builder is called directly here, so the test makes the commit that the snapshots below
    // depend on.
    world.commit();
    std::set<NodeId> want_tags{tag("work")};
    for (const auto& t : c.tags) want_tags.insert(tag(t));
    Pairs want_subtags;
    for (const auto& [child, parent] : c.subtags) want_subtags.emplace(tag(child), tag(parent));
    EXPECT_EQ(s.tags_loaded_, want_tags.size());
    // The note is linked only to the two tags it names. Parents are reached through the subtag
    // edges.
    EXPECT_EQ(s.tag_links_, 2u);
    EXPECT_EQ(s.subtag_edges_, want_subtags.size());
    auto tags = world.snapshot()->scan_label("Tag");
    ASSERT_TRUE(tags.has_value());
    std::set<NodeId> got;
    for (const auto& t : *tags) got.insert(t.id);
    EXPECT_EQ(got, want_tags);
    auto subtags = read::scan_edge_type(*world.snapshot(), "SUBTAG_OF");
    ASSERT_TRUE(subtags.has_value());
    Pairs got_subtags;
    for (const auto& e : *subtags) got_subtags.emplace(e.src, e.dst);
    EXPECT_EQ(got_subtags, want_subtags);
  }
}

TEST_F(VaultLoad, PruneMirrorsTheVaultAfterDeletesAndRenames) {
  write("a.md", "[[b]] [[c]] ![[c]] #keep #drop/me");
  write("b.md", "[[a]]");
  write("c.md", "");
  load_ok();
  // Something of the note label written by hand is pruned too: pruning judges by kind.
  world_.upsert(note("stray"), "Note", {});
  world_.commit();

  remove("b.md");
  // The key comes from the file name, so a rename is one note gone and another one new, not a
  // changed note.
  fs::rename(dir_ / "c.md", dir_ / "renamed.md");
  write("a.md", "[[renamed]] ![[renamed]] #keep");
  VaultLoadOptions opts;
  opts.prune_ = true;
  const VaultLoadStats s = load_ok(opts);
  // The counters cover edges as well as nodes: a->b, a->c and b->a go because the files no longer
  // contain them, even though a itself stays.
  EXPECT_EQ(s.notes_pruned_, 3u);  // b, c, stray
  EXPECT_EQ(s.links_pruned_, 3u);  // a->b, a->c, b->a
  EXPECT_EQ(s.embeds_pruned_, 1u);
  EXPECT_EQ(s.tags_pruned_, 2u);   // drop/me, drop
  // Only a->drop/me was a tag link; `drop` was reached through the subtag edge counted next.
  EXPECT_EQ(s.tag_links_pruned_, 1u);
  EXPECT_EQ(s.subtag_edges_pruned_, 1u);
  EXPECT_EQ(ids_of("Note"), (std::set<NodeId>{note("a"), note("renamed")}));
  EXPECT_EQ(edges_of("LINKS_TO"), (Pairs{{note("a"), note("renamed")}}));
  EXPECT_EQ(edges_of("EMBEDS"), (Pairs{{note("a"), note("renamed")}}));
  EXPECT_EQ(ids_of("Tag"), (std::set<NodeId>{tag("keep")}));
  EXPECT_TRUE(edges_of("SUBTAG_OF").empty());

  // An empty vault with prune takes everything of these kinds away.
  remove("a.md");
  remove("renamed.md");
  const VaultLoadStats empty = load_ok(opts);
  EXPECT_EQ(empty.notes_pruned_, 2u);
  // The one link left from the previous load, a->renamed.
  EXPECT_EQ(empty.links_pruned_, 1u);
  EXPECT_EQ(empty.tags_pruned_, 1u);
  EXPECT_EQ(empty.tag_links_pruned_, 1u);
  EXPECT_TRUE(ids_of("Note").empty());
  EXPECT_TRUE(ids_of("Tag").empty());
  EXPECT_TRUE(edges_of("TAGGED").empty());
}

TEST_F(VaultLoad, CommitsEveryNStagedWritesAndTakesEarlierWritesAlong) {
  // 3 notes + 2 links = 5 writes.
  write("a.md", "[[b]]");
  write("b.md", "[[c]]");
  write("c.md", "");
  struct Case {
    std::uint64_t every;
    std::uint64_t batches;
  };
  // Only full batches count: 5 writes at 2 each give two, and the fifth goes out with the final
  // commit, which is not counted. That is why 6 gives none, as does 0, which turns intermediate
  // commits off.
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{2, 2}, Case{5, 1}, Case{6, 0}}) {
    SCOPED_TRACE(c.every);
    // Staged anew in each round and not part of the loader's own count. If it were, a limit of 6
    // would be reached.
    world_.upsert(note("before"), "Other", {});
    VaultLoadOptions opts;
    opts.commit_every_ = c.every;
    EXPECT_EQ(load_ok(opts).commit_batches_, c.batches);
    EXPECT_EQ(world_.session().staged().size(), 0u);
    EXPECT_TRUE(node("Other", note("before")).has_value());
  }
}

TEST_F(VaultLoad, AnEmptyVaultWithoutPruneStagesNothing) {
  const VaultLoadStats s = load_ok();
  EXPECT_EQ(s, VaultLoadStats{});
}

TEST_F(VaultLoad, AMissingPathFailsTheWalkAndStagesNothing) {
  world_.upsert(note("before"), "Other", {});
  // The first path does not exist, the second is a file where a directory is needed. The file is
  // written only when its turn comes.
  for (const std::string& path : {(dir_ / "nope").string(), (dir_ / "file.md").string()}) {
    if (path.ends_with(".md")) write("file.md", "x");
    auto r = load_vault(path, {}, world_.session(), [this] { return world_.snapshot(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Walking);
    // The message ends in the operating system's own wording, so the whole text is compared for
    // both failures.
    EXPECT_EQ(r.error().display(), "walking vault at " + path + ": listing " + path +
                                       (path.ends_with(".md") ? ": Not a directory" : ": No such file or directory"));
    // The client's write is still staged, neither committed nor dropped by the failed load.
    EXPECT_EQ(world_.session().staged().size(), 1u);
  }
}

TEST_F(VaultLoad, AFailedBuildRollsBackOnlyWhatItStagedSinceItsLastCommit) {
  write("a.md", "[[b]]");
  write("b.md", "[[a]]");
  write("c.md", "");
  VaultLoadOptions opts;
  opts.edge_type_ = std::string(300, 'L');  // too long to name the edge tables: staging refuses it

  // No commit before the failure: the client's own earlier write stays staged, the load's go.
  world_.upsert(note("before"), "Other", {});
  // The notes are staged before the first edge is refused, so there is something to roll back.
  auto r = load(opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VaultError::Kind::Build);
  EXPECT_TRUE(r.error().display().ends_with(
      " (0 batches committed before the failure stay committed; the rest of the load was rolled back)"))
      << r.error().display();
  // The one write left is "before"; the load's own notes are gone from the staging area.
  EXPECT_EQ(world_.session().staged().size(), 1u);
  EXPECT_TRUE(ids_of("Note").empty());

  // Two commits of two writes each (the earlier write, then notes) before the first edge fails.
  opts.commit_every_ = 2;
  r = load(opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().find("(1 batches committed") != std::string::npos) << r.error().display();
  EXPECT_EQ(world_.session().staged().size(), 0u);
  EXPECT_TRUE(node("Other", note("before")).has_value());
  // Notes a and b fill the first batch and take "before" along. Note c is staged alone when the
  // first edge fails, so it is rolled back.
  EXPECT_EQ(ids_of("Note"), (std::set<NodeId>{note("a"), note("b")}));
}

}  // namespace
}  // namespace korvel::vault
