// Random upserts, tombstones, commits and flushes against a brute-force model: after every step,
// every lookup and label scan must equal the model, with the caches on and off. The caches live
// across steps, as they do across a session's commits, and a snapshot taken before a step must
// still answer as of its own version after the step has filled the caches with newer reads.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/core/runtime_value.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using core::StatScalar;
using testing::nid;
using testing::ReadWorld;
using testing::TableOptions;

struct ModelNode {
  std::vector<std::string> labels;
  core::PropertyMap properties;
};

class Model {
 public:
  void write(const core::NodeId& id, std::optional<ModelNode> node) { nodes_[id] = std::move(node); }

  NodeAnswer lookup(std::string_view label, const core::NodeId& id) const {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second) return std::nullopt;
    const auto& labels = it->second->labels;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) return std::nullopt;
    return view(id, *it->second);
  }
  // Live nodes of `label` whose property is stored exactly as `value`, ascending by id.
  std::vector<core::NodeId> having(std::string_view label, const std::string& property, const PropertyValue& value) const {
    std::vector<core::NodeId> out;
    for (const auto& [id, node] : nodes_) {
      if (!lookup(label, id)) continue;
      auto it = node->properties.find(property);
      if (it != node->properties.end() && it->second == value) out.push_back(id);
    }
    return out;
  }
  std::vector<NodeView> scan(std::optional<std::string_view> label, const std::optional<std::vector<std::string>>& projection,
                             std::span<const PropertyPredicate> predicates) const {
    std::vector<NodeView> out;
    for (const auto& [id, node] : nodes_) {
      if (!node || !eval_predicates(node->properties, predicates)) continue;
      NodeView v = view(id, *node);
      if (label && !v.has_label(*label)) continue;
      if (projection)
        std::erase_if(v.properties, [&](const auto& e) {
          return std::find(projection->begin(), projection->end(), e.first) == projection->end();
        });
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  static NodeView view(const core::NodeId& id, const ModelNode& n) {
    NodeView v;
    v.id = id;
    v.labels = LabelSet(n.labels.begin(), n.labels.end());
    v.properties = n.properties;
    return v;
  }
  std::map<core::NodeId, std::optional<ModelNode>> nodes_;
};

// Views compared without lsn and schema version, which the model does not track.
void expect_same(const NodeAnswer& got, const NodeAnswer& want, const std::string& where) {
  ASSERT_EQ(got.has_value(), want.has_value()) << where;
  if (!got) return;
  EXPECT_EQ(got->id, want->id) << where;
  EXPECT_EQ(got->labels, want->labels) << where;
  EXPECT_EQ(got->properties, want->properties) << where;
}

TEST(ReadDifferential, RandomWritesCommitsAndFlushes) {
  std::mt19937_64 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> label_pool = {"A", "B"};
  const std::vector<PropertyPredicate> predicates = {compare_predicate(PredicateOp::Ge, "n", StatScalar::int64(5))};
  const std::optional<std::vector<std::string>> projection = std::vector<std::string>{"s"};

  ReadWorld w;
  Model model;
  auto shared_caches = CacheSet::build(1 << 20, 1 << 20);
  auto node_cache = std::make_shared<NodeCache>(1 << 20);
  auto lookups = std::make_shared<PropertyLookupCache>();
  std::uint64_t lsn = 0;
  constexpr int kIds = 12;
  std::unique_ptr<Snapshot> previous;  // frozen at the end of the last step, read after this one
  Model previous_model;

  for (int step = 0; step < 70; ++step) {
    const int action = pick(10);
    if (action < 6) {
      const auto id = nid(static_cast<std::uint8_t>(1 + pick(kIds)), static_cast<std::uint8_t>(pick(3)));
      ModelNode node;
      for (const auto& l : label_pool)
        if (pick(2)) node.labels.push_back(l);
      switch (pick(3)) {
        case 0: node.properties.emplace("n", PropertyValue::i64(pick(10))); break;
        case 1: node.properties.emplace("n", PropertyValue::f64(pick(10) + 0.5)); break;
        default: break;
      }
      if (pick(2)) node.properties.emplace("s", PropertyValue::str(std::string(1, static_cast<char>('a' + pick(5)))));
      w.commit(testing::live(id, ++lsn, node.labels, node.properties));
      model.write(id, std::move(node));
    } else if (action < 8) {
      const auto id = nid(static_cast<std::uint8_t>(1 + pick(kIds)), static_cast<std::uint8_t>(pick(3)));
      w.commit(testing::dead(id, ++lsn));
      model.write(id, std::nullopt);
    } else if (action < 9 || w.manifest().ssts_.size() >= 8) {
      w.bump_version();  // a commit of nothing new
    } else {
      TableOptions options{.bloom = pick(2) == 0, .row_group_rows = static_cast<std::uint64_t>(1 + pick(6))};
      if (pick(4) != 0) options.equality_index = {"s"};  // now and then a table the side-cars cannot answer for
      options.label_index = pick(4) != 0;  // a table without one has its rows' labels read
      w.flush(options);
    }
    w.bump_version();  // every commit and flush installs a new manifest version
    lookups->clear();  // as the session does whenever it installs new state

    for (int with_caches = 0; with_caches < 2; ++with_caches) {
      auto snap = with_caches ? w.snapshot(shared_caches, node_cache, lookups) : w.snapshot();
      if (with_caches && previous) {
        // Read first after this step's write, with the caches already holding reads of the state
        // before it.
        for (int probe = 0; probe < 6; ++probe) {
          const auto id = nid(static_cast<std::uint8_t>(1 + pick(kIds)), static_cast<std::uint8_t>(pick(3)));
          auto got = previous->lookup_node("A", id);
          ASSERT_TRUE(got.has_value()) << step << ": " << got.error().display();
          expect_same(*got, previous_model.lookup("A", id), "step " + std::to_string(step) + " older snapshot");
        }
      }
      if (pick(3) == 0) snap->set_ranged_read_threshold(0);
      const std::string where = "step " + std::to_string(step) + (with_caches ? " cached" : " uncached");
      for (int probe = 0; probe < 12; ++probe) {
        const auto id = nid(static_cast<std::uint8_t>(1 + pick(kIds)), static_cast<std::uint8_t>(pick(3)));
        for (const auto& label : label_pool) {
          auto got = snap->lookup_node(label, id);
          ASSERT_TRUE(got.has_value()) << where << ": " << got.error().display();
          expect_same(*got, model.lookup(label, id), where + " lookup");
        }
      }
      {
        // Batch lookups on a snapshot of their own, duplicates included.
        auto batch_snap = with_caches ? w.snapshot(shared_caches, node_cache) : w.snapshot();
        if (pick(3) == 0) batch_snap->set_ranged_read_threshold(0);
        std::vector<core::NodeId> ids;
        for (int k = 0; k < 10; ++k)
          ids.push_back(nid(static_cast<std::uint8_t>(1 + pick(kIds)), static_cast<std::uint8_t>(pick(3))));
        auto got = batch_snap->batch_lookup_nodes("B", ids);
        ASSERT_TRUE(got.has_value()) << where << ": " << got.error().display();
        for (std::size_t k = 0; k < ids.size(); ++k) expect_same((*got)[k], model.lookup("B", ids[k]), where + " batch");
        for (const auto& id : ids) expect_same(*batch_snap->lookup_node("B", id), model.lookup("B", id), where + " memo");
      }
      for (std::optional<std::string_view> label :
           {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"), std::optional<std::string_view>()}) {
        auto all = snap->scan_label(label, std::nullopt, {});
        ASSERT_TRUE(all.has_value()) << where << ": " << all.error().display();
        auto want = model.scan(label, std::nullopt, {});
        ASSERT_EQ(all->size(), want.size()) << where;
        for (std::size_t k = 0; k < want.size(); ++k) expect_same((*all)[k], want[k], where + " scan");

        auto filtered = snap->scan_label(label, projection, predicates);
        ASSERT_TRUE(filtered.has_value()) << where;
        want = model.scan(label, projection, predicates);
        ASSERT_EQ(filtered->size(), want.size()) << where << " filtered";
        for (std::size_t k = 0; k < want.size(); ++k) expect_same((*filtered)[k], want[k], where + " filtered");
      }
      // Lookups by property value, through side-cars, the lookup cache or scans.
      for (const auto& label : label_pool) {
        for (char c = 'a'; c <= 'e'; ++c) {
          const std::string text(1, c);
          const auto want = model.having(label, "s", PropertyValue::str(text));
          auto many = snap->lookup_nodes_by_property(label, "s", core::RuntimeValue::string(text));
          ASSERT_TRUE(many.has_value()) << where << ": " << many.error().display();
          std::vector<core::NodeId> got;
          for (const auto& v : *many) got.push_back(v.id);
          EXPECT_EQ(got, want) << where << " by value " << label << "." << text;
          auto one = snap->lookup_node_by_property(label, "s", core::RuntimeValue::string(text));
          ASSERT_TRUE(one.has_value()) << where << ": " << one.error().display();
          EXPECT_EQ(one->has_value(), !want.empty()) << where << " one by value " << label << "." << text;
          if (*one) {
            EXPECT_NE(std::find(want.begin(), want.end(), (*one)->id), want.end()) << where;
          }
        }
        const std::int64_t n = pick(10);
        auto by_int = snap->lookup_nodes_by_property(label, "n", core::RuntimeValue::integer(n));
        ASSERT_TRUE(by_int.has_value()) << where;
        std::vector<core::NodeId> got;
        for (const auto& v : *by_int) got.push_back(v.id);
        EXPECT_EQ(got, model.having(label, "n", PropertyValue::i64(n))) << where << " by integer " << n;
      }
      if (::testing::Test::HasFailure()) return;
      if (with_caches) {
        previous = w.snapshot(shared_caches, node_cache, nullptr, /*frozen=*/true);
        previous_model = model;
      }
    }
  }
}

}  // namespace
}  // namespace korvel::read
