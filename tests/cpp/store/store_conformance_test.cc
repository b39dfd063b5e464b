#include "store_conformance.h"

#include <atomic>
#include <barrier>
#include <thread>
#include <tuple>

#include "korvel/store/fault_store.h"
#include "korvel/store/local_store.h"
#include "korvel/store/memory_store.h"

namespace korvel::store::testing {
namespace {

std::string text_of(const base::Bytes& b) { return std::string(b.view()); }

std::string read_text(ObjectStore& s, const ObjectPath& p) {
  auto got = s.get(p);
  if (!got) return "<" + got.error().display() + ">";
  return text_of(got->bytes);
}

std::vector<std::string> locations(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.location.text());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(StoreConformance, PutGetAndHeadAgree) {
  const ObjectPath p = path("ns/wal/0001.wal");
  auto put = store().put(p, bytes("hello"));
  ASSERT_TRUE(put) << put.error().display();
  auto got = store().get(p);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(text_of(got->bytes), "hello");
  EXPECT_EQ(got->meta.size, 5u);
  EXPECT_EQ(got->meta.location, p);
  EXPECT_EQ(got->meta.e_tag, put->e_tag);
  auto head = store().head(p);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, got->meta);

  ASSERT_TRUE(store().put(path("ns/empty"), bytes("")));
  EXPECT_EQ(store().head(path("ns/empty"))->size, 0u);

  EXPECT_TRUE(store().get(path("ns/missing")).error().is_not_found());
  EXPECT_TRUE(store().head(path("ns/missing")).error().is_not_found());
  // A prefix that holds objects is not itself an object.
  EXPECT_TRUE(store().get(path("ns/wal")).error().is_not_found());
}

TEST_P(StoreConformance, OverwriteReplacesContentAndEntityTag) {
  const ObjectPath p = path("k");
  auto first = store().put(p, bytes("one"));
  auto second = store().put(p, bytes("two!"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->e_tag, second->e_tag);
  EXPECT_EQ(read_text(store(), p), "two!");
  EXPECT_EQ(store().head(p)->e_tag, second->e_tag);
}

TEST_P(StoreConformance, CreateOnlyRefusesAnExistingObject) {
  const ObjectPath p = path("manifest/pointer/p1.json");
  ASSERT_TRUE(store().put(p, bytes("first"), Create{}));
  auto again = store().put(p, bytes("second"), Create{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists()) << again.error().display();
  EXPECT_EQ(read_text(store(), p), "first");
}

TEST_P(StoreConformance, ConditionalPutComparesTagAndVersion) {
  const ObjectPath p = path("cas/obj");
  // Neither expectation: creates a missing object.
  auto created = store().put(p, bytes("v1"), Update{});
  ASSERT_TRUE(created) << created.error().display();

  auto missing = store().put(path("cas/none"), bytes("x"), Update{"x", std::nullopt});
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_precondition());
  EXPECT_EQ(std::get<Precondition>(missing.error().kind()).cause,
            "CAS failed: expected e_tag=Some(\"x\") version=None, found e_tag=None version=None");
  EXPECT_TRUE(store().head(path("cas/none")).error().is_not_found());

  auto updated = store().put(p, bytes("v2"), Update{created->e_tag, created->version});
  ASSERT_TRUE(updated) << updated.error().display();
  auto stale = store().put(p, bytes("v3"), Update{created->e_tag, created->version});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_precondition());
  EXPECT_EQ(read_text(store(), p), "v2");
}

TEST_P(StoreConformance, RangedReads) {
  const ObjectPath p = path("r");
  ASSERT_TRUE(store().put(p, bytes("0123456789")));
  struct Case {
    ByteRange range;
    std::optional<std::string> expected;  // nullopt: the read fails
  };
  const Case cases[] = {
      {{0, 3}, "012"}, {{7, 10}, "789"}, {{4, 4}, ""}, {{10, 10}, ""},
      {{8, 100}, "89"},  // an end past the object is cut to its size
      {{11, 12}, std::nullopt}, {{5, 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = store().get_range(p, c.range);
    // Several ranges in one request read each as a single read does, a short object included.
    auto in_many = store().get_ranges(p, {{0, 1}, c.range});
    SCOPED_TRACE(::testing::Message() << "[" << c.range.start << ", " << c.range.end << ")");
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(text_of(*got), *c.expected);
      ASSERT_TRUE(in_many) << in_many.error().display();
      ASSERT_EQ(in_many->size(), 2u);
      EXPECT_EQ(text_of((*in_many)[0]), "0");
      EXPECT_EQ(text_of((*in_many)[1]), *c.expected);
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(in_many);
    }
  }
  auto many = store().get_ranges(p, {{6, 8}, {0, 1}, {2, 5}});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ(text_of((*many)[0]), "67");
  EXPECT_EQ(text_of((*many)[1]), "0");
  EXPECT_EQ(text_of((*many)[2]), "234");
  EXPECT_TRUE(store().get_ranges(path("nope"), {{0, 1}}).error().is_not_found());
  auto none = store().get_ranges(path("nope"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(StoreConformance, ListingsFollowPathParts) {
  for (const char* key : {"a/b/1", "a/b/2", "a/bc", "a/b/c/3", "z"}) ASSERT_TRUE(store().put(path(key), bytes(key)));

  auto all = list_all(store(), ObjectPath());
  ASSERT_TRUE(all);
  EXPECT_EQ(locations(*all), (std::vector<std::string>{"a/b/1", "a/b/2", "a/b/c/3", "a/bc", "z"}));
  for (const auto& m : *all) EXPECT_EQ(m.size, m.location.text().size());

  EXPECT_EQ(locations(*list_all(store(), path("a/b"))), (std::vector<std::string>{"a/b/1", "a/b/2", "a/b/c/3"}));
  EXPECT_TRUE(list_all(store(), path("missing"))->empty());
  EXPECT_TRUE(list_all(store(), path("z"))->empty());  // an object is not a prefix of itself

  auto after = drain(*store().list_with_offset(path("a"), path("a/b/2")));
  ASSERT_TRUE(after);
  EXPECT_EQ(locations(*after), (std::vector<std::string>{"a/b/c/3", "a/bc"}));

  auto level = store().list_with_delimiter(path("a"));
  ASSERT_TRUE(level);
  ASSERT_EQ(level->common_prefixes.size(), 1u);
  EXPECT_EQ(level->common_prefixes[0].text(), "a/b");
  EXPECT_EQ(locations(level->objects), (std::vector<std::string>{"a/bc"}));

  auto top = store().list_with_delimiter(ObjectPath());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->common_prefixes.size(), 1u);
  EXPECT_EQ(top->common_prefixes[0].text(), "a");
  EXPECT_EQ(locations(top->objects), (std::vector<std::string>{"z"}));
}

TEST_P(StoreConformance, EncodedKeysRoundTripThroughListings) {
  // Parts the encoder escapes must come back from a listing exactly as they went in.
  const ObjectPath p = ObjectPath::from_segments({"ns", "50% done", "..", "a#b"});
  ASSERT_EQ(p.text(), "ns/50%25 done/%2E%2E/a%23b");
  ASSERT_TRUE(store().put(p, bytes("x")));
  EXPECT_EQ(locations(*list_all(store(), path("ns"))), (std::vector<std::string>{p.text()}));
  EXPECT_EQ(read_text(store(), p), "x");
}

TEST_P(StoreConformance, DeleteCopyAndRename) {
  ASSERT_TRUE(store().put(path("src"), bytes("data")));
  ASSERT_TRUE(store().copy(path("src"), path("dir/copy")));
  EXPECT_EQ(read_text(store(), path("dir/copy")), "data");
  ASSERT_TRUE(store().rename(path("dir/copy"), path("moved")));
  EXPECT_TRUE(store().head(path("dir/copy")).error().is_not_found());
  EXPECT_EQ(read_text(store(), path("moved")), "data");

  ASSERT_TRUE(store().delete_object(path("src")));
  EXPECT_TRUE(store().get(path("src")).error().is_not_found());
  EXPECT_TRUE(store().delete_object(path("src")).error().is_not_found());
  EXPECT_TRUE(store().copy(path("src"), path("x")).error().is_not_found());
  EXPECT_EQ(locations(*list_all(store(), ObjectPath())), (std::vector<std::string>{"moved"}));
}

TEST_P(StoreConformance, MultipartUploadJoinsPartsInIndexOrder) {
  const ObjectPath p = path("sst/level0/big.parquet");
  auto upload = store().put_multipart(p);
  ASSERT_TRUE(upload) << upload.error().display();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] { ASSERT_TRUE((*upload)->put_part(5 - i, bytes(std::string(3, char('a' + 5 - i))))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(store().head(p).error().is_not_found());  // nothing visible before complete
  auto done = (*upload)->complete();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_text(store(), p), "aaabbbcccdddeeefff");
  EXPECT_EQ(store().head(p)->e_tag, done->e_tag);

  // Parts cut from one buffer, adjacent (the object as it lies there) or not (skipping a byte).
  const base::Bytes whole = bytes("0123456789");
  for (const auto& [name, cuts, expected] :
       std::vector<std::tuple<std::string, std::vector<std::pair<std::size_t, std::size_t>>, std::string>>{
           {"slices", {{0, 4}, {4, 4}, {8, 2}}, "0123456789"}, {"skips", {{0, 4}, {5, 5}}, "012356789"}}) {
    auto sliced = store().put_multipart(path(name));
    ASSERT_TRUE(sliced);
    for (std::size_t i = cuts.size(); i-- > 0;)
      ASSERT_TRUE((*sliced)->put_part(i, whole.slice(cuts[i].first, cuts[i].second)));
    ASSERT_TRUE((*sliced)->complete());
    EXPECT_EQ(read_text(store(), path(name)), expected) << name;
  }

  auto aborted = store().put_multipart(path("gone"));
  ASSERT_TRUE(aborted);
  ASSERT_TRUE((*aborted)->put_part(0, bytes("x")));
  ASSERT_TRUE((*aborted)->abort());
  EXPECT_TRUE(store().head(path("gone")).error().is_not_found());

  auto gap = store().put_multipart(path("gap"));
  ASSERT_TRUE((*gap)->put_part(0, bytes("x")));
  ASSERT_TRUE((*gap)->put_part(2, bytes("z")));
  EXPECT_FALSE((*gap)->complete());
  EXPECT_TRUE(store().head(path("gap")).error().is_not_found());
}

TEST_P(StoreConformance, ConcurrentCreateOnlyPutsHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const ObjectPath p = path("race/" + std::to_string(round));
    std::barrier start(kThreads);
    std::atomic<int> winners = 0, losers = 0, winner_id = -1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = store().put(p, bytes("writer " + std::to_string(t)), Create{});
        if (r) {
          ++winners;
          winner_id = t;
        } else if (r.error().is_already_exists()) {
          ++losers;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(losers.load(), kThreads - 1);
    EXPECT_EQ(read_text(store(), p), "writer " + std::to_string(winner_id.load()));
  }
}

TEST_P(StoreConformance, ConditionalPutsLoseNoUpdates) {
  // Each thread increments a shared counter by read, then put-if-unchanged, retrying on a failed
  // compare: every successful put must build on the one before it.
  constexpr int kThreads = 4, kIncrements = 10;
  const ObjectPath p = path("counter");
  ASSERT_TRUE(store().put(p, bytes("0")));
  std::atomic<int> conflicts = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kIncrements;) {
        auto got = store().get(p);
        ASSERT_TRUE(got) << got.error().display();
        const int value = std::stoi(text_of(got->bytes));
        auto put = store().put(p, bytes(std::to_string(value + 1)), Update{got->meta.e_tag, got->meta.version});
        if (put) {
          ++done;
        } else {
          ASSERT_TRUE(put.error().is_precondition()) << put.error().display();
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(store(), p), std::to_string(kThreads * kIncrements));
}

std::shared_ptr<ObjectStore> open_local(const std::filesystem::path& scratch) {
  std::filesystem::create_directory(scratch / ".korvel");  // as opening a file:// URI does
  auto store = LocalFileObjectStore::open(scratch.string());
  EXPECT_TRUE(store) << store.error().display();
  return *store;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance,
                         ::testing::Values(StoreFactory{"memory",
                                                        [](const std::filesystem::path&) {
                                                          return std::make_shared<MemoryObjectStore>();
                                                        }},
                                           StoreFactory{"local", open_local},
                                           StoreFactory{"fault_passthrough",
                                                        [](const std::filesystem::path&) {
                                                          auto s = std::make_shared<FaultInjectingStore>(
                                                              std::make_shared<MemoryObjectStore>());
                                                          s->list_in_pages(2);
                                                          return s;
                                                        }}),
                         factory_name);

}  // namespace
}  // namespace korvel::store::testing
