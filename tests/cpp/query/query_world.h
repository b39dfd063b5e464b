// A writer session over a memory store, with the handles a query needs, for pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "korvel/query/run_cypher.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"

namespace korvel::query::testing {

class QueryWorld {
 public:
  QueryWorld()
      : store_(read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        ns_{store::NamespacePaths("", "graph"), store_.store} {
    reopen();
  }

  void reopen() {
    session_.reset();
    auto s = storage::WriterSession::open(ns_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
  }

  QueryResult<QueryOutput> run(std::string_view text, const core::RuntimeMap& params = {}) {
    const QueryTarget target{*session_, store_, nullptr};
    return run_cypher(target, text, params, QuerySwitches{});
  }
  // The query must succeed.
  QueryOutput ok(std::string_view text) {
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

  void stage(std::uint8_t id, const std::string& label, core::PropertyMap p) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = id;
    const core::NodeId node = core::NodeId::from_bytes(bytes);
    auto lsn = session_->stage_node_upsert(node, label, core::NodeWriteRecord{std::move(p), 0, {}});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  storage::WriterSession& session() { return *session_; }
  const core::Schema& schema() const { return session_->current().manifest.schema_; }
  std::uint64_t version() const { return session_->current().manifest.version_; }

 private:
  read::StoreHandle store_;
  storage::NamespaceContext ns_;
  std::optional<storage::WriterSession> session_;
};

}  // namespace korvel::query::testing
