// The uniqueness checks over a real writer session: staged, committed, flushed and reopened data,
// checked against a brute-force model of which node holds which value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/read/constraint_scan.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"
#include "session_world.h"

namespace korvel::read {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;

NodeId node(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x40;
  b[15] = n;
  return NodeId::from_bytes(b);
}

// Person: email unique; (a, b) unique together.
core::Schema person_schema() {
  core::Schema schema;
  core::PropertyDefRepr email{"email", core::DataType::of(core::DataTypeKind::Utf8), true, true, false};
  schema.labels_["Person"] = core::LabelDef{"Person", {email}};
  schema.constraints_.push_back(core::Constraint{"ab", "Person", {"a", "b"}, core::ConstraintKind::Unique});
  return schema;
}

// The session fixture plus the uniqueness checks and the session-side tombstone.
class ConstraintWorld : public testing::SessionWorld {
 public:
  ConstraintWorld() : SessionWorld("uniq", person_schema()) {}

  // "ok", or the refusal's message.
  std::string check(const NodeId& id, std::vector<std::string> labels, const PropertyMap& p) {
    auto r = check_upsert_constraints(session(), store(), id, labels, p);
    return r ? "ok" : r.error();
  }
  void tombstone(const NodeId& id) {
    const std::uint64_t lsn = session().take_lsn();
    auto r = session().stage_entry(storage::WalEntry{storage::MemKey::node(id), storage::WalOp::tombstone(), lsn});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    session().unique_index().remove_node(id);
  }
  std::map<NodeId, PropertyMap> scan(std::string_view label) {
    auto nodes = snapshot(/*staged=*/true)->scan_label(label);
    EXPECT_TRUE(nodes.has_value()) << nodes.error().display();
    std::map<NodeId, PropertyMap> out;
    if (nodes)
      for (auto& n : *nodes) out.emplace(n.id, std::move(n.properties));
    return out;
  }
};

TEST(ConstraintScan, ScansSeeStagedCommittedAndFlushedNodes) {
  ConstraintWorld w;
  const PropertyMap taken{{"email", PropertyValue::str("a@x")}};
  const PropertyMap null_email{{"email", PropertyValue::null()}};
  const std::string clash = "Person.email = Str(\"a@x\") already exists (unique constraint)";
  const std::vector<std::string> person{"Person"};

  w.upsert(node(1), "Person", taken);
  w.upsert(node(2), "Person", null_email);
  EXPECT_EQ(w.check(node(9), person, taken), clash);  // staged
  w.commit();
  w.flush();
  w.reopen();  // the index is empty again and rebuilt from the node table
  EXPECT_EQ(w.check(node(9), person, taken), clash);
  EXPECT_EQ(w.check(node(1), person, taken), "ok");
  EXPECT_EQ(w.check(node(9), person, null_email),
            "Person.email = Null already exists (unique constraint)");
  EXPECT_EQ(w.check(node(2), person, null_email), "ok");

  // A staged tombstone frees the value, also for the scan fallback; a discard brings it back.
  w.tombstone(node(1));
  w.tombstone(node(2));
  EXPECT_EQ(w.check(node(9), person, taken), "ok");
  EXPECT_EQ(w.check(node(9), person, null_email), "ok");
  w.session().discard_staged();
  EXPECT_EQ(w.check(node(9), person, taken), clash);
}

// The model: who is live, with which labels and properties. A value is taken for a node when
// another live Person holds an equal value.
struct Model {
  std::map<NodeId, std::pair<std::string, PropertyMap>> live;

  // A node as it reads back: a non-finite float has no JSON number and is stored as null.
  void put(const NodeId& id, const std::string& label, PropertyMap p) {
    for (auto& [name, value] : p)
      if (const double* d = value.get_if<double>(); d && !std::isfinite(*d)) value = PropertyValue::null();
    live[id] = {label, std::move(p)};
  }

  std::string expect(const NodeId& id, const std::string& label, const PropertyMap& p) const {
    if (label != "Person") return "ok";
    auto other_holds = [&](std::initializer_list<const char*> names) {
      for (const auto& [other, entry] : live) {
        if (other == id || entry.first != "Person") continue;
        bool all = true;
        for (const char* n : names) {
          auto mine = p.find(n);
          auto theirs = entry.second.find(n);
          all = all && theirs != entry.second.end() && storage::property_values_equal(mine->second, theirs->second);
        }
        if (all) return true;
      }
      return false;
    };
    if (auto e = p.find("email"); e != p.end() && other_holds({"email"}))
      return fmt::format("Person.email = {} already exists (unique constraint)", e->second.debug());
    auto a = p.find("a"), b = p.find("b");
    if (a != p.end() && b != p.end() && !a->second.is_null() && !b->second.is_null() && other_holds({"a", "b"}))
      return fmt::format("(a = {}, b = {}) already exists (composite unique constraint on Person)", a->second.debug(),
                         b->second.debug());
    return "ok";
  }
};

TEST(ConstraintScan, RandomUpsertsAndTombstonesAgreeWithAModel) {
  ConstraintWorld w;
  Model committed, current;
  std::mt19937_64 rng(20261214);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  const PropertyValue emails[] = {
      PropertyValue::str("e0"), PropertyValue::str("e1"), PropertyValue::str("e2"), PropertyValue::str("e3"),
      PropertyValue::bytes({'e', '0'}), PropertyValue::i64(1), PropertyValue::f64(1.0), PropertyValue::f64(-0.0),
      PropertyValue::f64(0.0), PropertyValue::null(), PropertyValue::f64(std::numeric_limits<double>::quiet_NaN()),
      PropertyValue::f64(std::numeric_limits<double>::infinity()), PropertyValue::f64(-std::numeric_limits<double>::infinity()),
      PropertyValue::list({PropertyValue::i64(1)})};
  const char* labels[] = {"Person", "Person", "Person", "Robot"};

  int refused = 0, passed = 0;
  for (int step = 0; step < 10000; ++step) {
    const NodeId id = node(static_cast<std::uint8_t>(pick(24)));
    const std::size_t op = pick(100);
    if (op < 12) {
      w.tombstone(id);
      current.live.erase(id);
    } else {
      const std::string label = labels[pick(4)];
      PropertyMap p;
      if (pick(4) != 0) p["email"] = emails[pick(std::size(emails))];
      if (pick(3) != 0) p["a"] = PropertyValue::i64(static_cast<std::int64_t>(pick(3)));
      if (pick(3) != 0) p["b"] = pick(8) == 0 ? PropertyValue::null() : PropertyValue::i64(static_cast<std::int64_t>(pick(3)));
      if (op < 17) {
        // A bulk-load write: staged without a check, so duplicates can exist.
        w.upsert(id, label, p);
        current.put(id, label, p);
      } else {
        const std::string expected = current.expect(id, label, p);
        const std::vector<std::string> node_labels{label};
        ASSERT_EQ(w.check(id, node_labels, p), expected) << "step " << step;
        if (expected == "ok") {
          w.upsert(id, label, p);
          current.put(id, label, p);
          ++passed;
        } else {
          ++refused;
        }
      }
    }

    if (step % 250 == 249) {
      if (pick(10) == 0) {
        w.session().discard_staged();
        current = committed;
      } else {
        w.commit();
        committed = current;
      }
    }
    if (step % 2500 == 2499) {
      w.commit();
      committed = current;
      if (step == 4999) w.flush();
      w.reopen();
      // What survived the reopen is exactly the model's live Person set.
      std::map<NodeId, PropertyMap> expected;
      for (const auto& [nid, entry] : current.live)
        if (entry.first == "Person") expected.emplace(nid, entry.second);
      ASSERT_EQ(w.scan("Person"), expected) << "step " << step;
    }
  }
  // Both outcomes happen often enough for the comparison to mean something.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(passed, 1000);
}

}  // namespace
}  // namespace korvel::read
