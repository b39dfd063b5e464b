// A real writer session over a memory store, for building small graphs exactly as the client
// writes them, before and after a flush.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "korvel/algo/projection.h"
#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"

namespace korvel::algo::testing {

// Ids whose byte order is the order of `n`.
inline core::NodeId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  // Only the first byte varies, so tests can turn an id back into its small number with
  // bytes()[0].
  bytes[0] = n;
  return core::NodeId::from_bytes(bytes);
}

// Writes are staged through session_ and take effect for a test in the order they are called. A
// failed ASSERT in one of the void helpers ends only that helper; the test body goes on.
class GraphWorld {
 public:
  // Lays down what WriterSession::open is given to start from: a version 1 manifest body, then the
  // pointer that names it. The body goes first, so the pointer is never stored ahead of the object
  // it refers to.
  explicit GraphWorld(core::Schema schema = {})
      : store_(read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        ns_{store::NamespacePaths("", "g"), store_.store} {
    core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
    // The same 1 is used for both object paths and for the pointer below, and the four must agree.
    m.version_ = 1;
    m.schema_ = std::move(schema);
    auto body = m.to_json();
    EXPECT_TRUE(body.has_value());
    const store::ObjectPath body_path = store::manifest_body_path(ns_.paths, 1);
    EXPECT_TRUE(store_.store->put(body_path, *body).has_value());
    const core::ManifestPointer pointer{1, m.epoch_, body_path.text()};
    EXPECT_TRUE(store_.store->put(store::manifest_pointer_path(ns_.paths, 1), pointer.to_json()).has_value());
    auto s = storage::WriterSession::open(ns_);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
  }

  void node(std::uint8_t n, const std::string& label) {
    auto lsn = session_->stage_node_upsert(id_of(n), label, core::NodeWriteRecord{{}, 0, {}});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  // Stages a tombstone for the node's key alone. Edges that touch the node stay, and the
  // projection tests count on that.
  void delete_node(std::uint8_t n) {
    auto r = session_->stage_entry(
        storage::WalEntry{storage::MemKey::node(id_of(n)), storage::WalOp::tombstone(), session_->take_lsn()});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // An edge is keyed by type, source and destination, so a deletion has to give the same three
  // values as the write it hides.
  void delete_edge(const std::string& type, std::uint8_t src, std::uint8_t dst) {
    auto r = session_->stage_entry(storage::WalEntry{storage::MemKey::edge(type, id_of(src), id_of(dst)),
                                                     storage::WalOp::tombstone(), session_->take_lsn()});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Without a weight the edge carries no such property, and projections then give it 1.0.
  // Repeating type, src and dst writes a newer version of that edge, not a second one.
  void edge(const std::string& type, std::uint8_t src, std::uint8_t dst, std::optional<core::PropertyValue> weight = {}) {
    core::PropertyMap props;
    if (weight) props.insert_or_assign("weight", *weight);
    auto lsn = session_->stage_edge_upsert(type, id_of(src), id_of(dst), core::EdgeWriteRecord{std::move(props), 0});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void flush() {
    // Committing here lets a test call flush() straight after staging.
    commit();
    auto r = table::flush_memtable(*session_, session_->current().manifest.schema_, table::FlushReadHooks{});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::unique_ptr<read::Snapshot> snapshot() {
    return std::make_unique<read::Snapshot>(store_, ns_.paths.object_path().text(), session_->snapshot());
  }
  GraphProjection project(const ProjectionOptions& options = {}) {
    auto snap = snapshot();
    auto g = build_projection(*snap, options);
    // ASSERT macros need a void function, so a failed build is recorded with EXPECT and an empty
    // projection is returned in its place.
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g ? std::move(*g) : GraphProjection{};
  }

 private:
  // Must stay declared before ns_, whose initialiser reads store_.store, because members are
  // initialised in declaration order.
  read::StoreHandle store_;
  storage::NamespaceContext ns_;
  // Optional because the session can only be opened in the constructor body, once the manifest is
  // stored.
  std::optional<storage::WriterSession> session_;
};

}  // namespace korvel::algo::testing
