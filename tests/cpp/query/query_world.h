// A writer session over a memory store, with the handles a query needs, for pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "korvel/query/run_cypher.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/flush.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"

namespace korvel::query::testing {

// Drives queries and direct writes against one in-memory store, so that a test can stage data,
// commit it, flush it and read it back. The stage calls only fill the session's pending batch;
// commit() has to follow before flush() writes that data to table files. The accessors read the
// session's current state at each call, so they follow whatever a query or commit has changed.
class QueryWorld {
 public:
  QueryWorld()
      : store_(read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        ns_{store::NamespacePaths("", "graph"), store_.store} {
    reopen();
  }

  // Ends the old session before opening the next one on the same store. What a test sees
  // afterwards has therefore come through the store and not from the old session's memory.
  void reopen() {
    session_.reset();
    auto s = storage::WriterSession::open(ns_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
  }

  QueryResult<QueryOutput> run(std::string_view text, const core::RuntimeMap& params = {},
                               QuerySwitches switches = {}) {
    const QueryTarget target{*session_, store_, nullptr};
    return run_cypher(target, text, params, switches);
  }
  // The query must succeed.
  QueryOutput ok(std::string_view text) {
    // A failure is recorded without ending the test, and the caller gets an empty output to go on
    // with.
    auto out = run(text);
    EXPECT_TRUE(out.has_value()) << text << ": " << (out ? "" : out.error().message);
    return out ? std::move(*out) : QueryOutput{};
  }
  // The message of a failing query.
  std::string error(std::string_view text) {
    auto out = run(text);
    EXPECT_FALSE(out.has_value()) << text;
    return out ? "" : out.error().message;
  }

  static core::NodeId node_id(std::uint8_t id) {
    // The number goes into the last of 16 bytes and the rest stay zero, so the same number names
    // the same node in stage and stage_edge.
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = id;
    return core::NodeId::from_bytes(bytes);
  }
  void stage(std::uint8_t id, const std::string& label, core::PropertyMap p) {
    auto lsn = session_->stage_node_upsert(node_id(id), label, core::NodeWriteRecord{std::move(p), 0, {}});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  void stage_edge(const std::string& type, std::uint8_t src, std::uint8_t dst, core::PropertyMap p) {
    auto lsn = session_->stage_edge_upsert(type, node_id(src), node_id(dst), core::EdgeWriteRecord{std::move(p)});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  // Writes the committed memtable out to table files.
  void flush() {
    table::FlushReadHooks hooks;
    hooks.clear_table_memo = session_->read_handles().clear_table_memo;
    auto r = table::flush_memtable(*session_, session_->current().manifest.schema_, hooks);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The committed state, as a read query sees it.
  read::Snapshot snapshot() const { return read::Snapshot(store_, ns_.paths.object_path().text(), session_->snapshot()); }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  storage::WriterSession& session() { return *session_; }
  // Fetch this again after a statement, a commit or reopen() instead of keeping the reference.
  const core::Schema& schema() const { return session_->current().manifest.schema_; }
  const core::Manifest& manifest() const { return session_->current().manifest; }
  std::uint64_t version() const { return session_->current().manifest.version_; }

 private:
  // The order of these members matters: ns_ is initialized from store_.store, so store_ must be
  // declared first. session_ comes last and is thus destroyed before the store it works on.
  read::StoreHandle store_;
  storage::NamespaceContext ns_;
  std::optional<storage::WriterSession> session_;
};

}  // namespace korvel::query::testing
