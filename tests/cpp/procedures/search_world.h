// A writer session over a memory store whose first manifest may declare vector indexes, and CALL
// queries run through parsing, lowering, the read executor and the built-in procedures. Results
// come back as text: "name score" per row, or "error: <display>".
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/cypher/parser.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/lower.h"
#include "korvel/procedures/procedure_call.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"

namespace korvel::procedures::testing {

// Ids whose byte order is the order of `n`.
inline core::NodeId doc_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x20;
  // The one byte that varies, so doc_id(2) sorts before doc_id(9), which the tests on ties rely
  // on. The same n gives the same id again, so writing a node twice replaces it and edges and
  // tombstones can name it by number.
  bytes[15] = n;
  return core::NodeId::from_bytes(bytes);
}

// A cell as text: a node by its `name` property, a float with 6 decimals, anything else in its
// debug form.
inline std::string cell_text(const core::RuntimeValue& v) {
  if (const core::NodeValue* node = v.node_if()) {
    auto it = node->properties_.find("name");
    // SearchWorld::node sets `name` on what it writes, so this is reached only for a node value
    // that lacks the property.
    if (it == node->properties_.end()) return "node";
    const auto* s = it->second.get_if<std::string>();
    return s ? *s : it->second.debug();
  }
  // Only doubles are rounded: 1 / 61 prints as 0.016393, while an integer cell goes to the debug
  // form below.
  if (const auto* f = v.get_if<double>()) return fmt::format("{:.6f}", *f);
  return v.debug();
}

// Writes go through one session: node, edge and tombstone only stage, commit makes the batch
// readable, and flush also moves it into tables. Each query takes a new snapshot, so it sees the
// commits made before it.
class SearchWorld {
 public:
  // The first manifest is stored by hand, before the session opens, so that `declare` can still
  // edit it.
  explicit SearchWorld(const std::function<void(core::Manifest&)>& declare = {})
      : store_(read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        ns_{store::NamespacePaths("", "search"), store_.store} {
    core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
    // Must agree with the 1 in the body path, the pointer and the pointer path below.
    m.version_ = 1;
    // The default argument is an empty function, which tests false.
    if (declare) declare(m);
    auto body = m.to_json();
    EXPECT_TRUE(body.has_value());
    const store::ObjectPath body_path = store::manifest_body_path(ns_.paths, 1);
    EXPECT_TRUE(store_.store->put(body_path, *body).has_value());
    // The pointer names the body by path, so the body is stored first.
    const core::ManifestPointer pointer{1, m.epoch_, body_path.text()};
    EXPECT_TRUE(store_.store->put(store::manifest_pointer_path(ns_.paths, 1), pointer.to_json()).has_value());
    auto s = storage::WriterSession::open(ns_);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
  }

  // Takes the properties by value to add `name`, the text that results show for the node; a `name`
  // given by the caller is overwritten.
  void node(std::uint8_t n, const std::string& label, core::PropertyMap properties) {
    properties.insert_or_assign("name", core::PropertyValue::str(fmt::format("n{}", n)));
    auto lsn = session_->stage_node_upsert(doc_id(n), label, core::NodeWriteRecord{std::move(properties), 0, {}});
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void flush() {
    // Staged rows are committed first, so a test may flush straight after writing.
    commit();
    auto r = table::flush_memtable(*session_, session_->current().manifest.schema_, table::FlushReadHooks{});
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::unique_ptr<read::Snapshot> snapshot() {
    auto snap = std::make_unique<read::Snapshot>(store_, ns_.paths.object_path().text(), session_->snapshot());
    if (caches_) snap->set_caches(caches_);
    return snap;
  }
  // Later queries read through `caches`, as a client's do.
  void use_caches(std::shared_ptr<read::CacheSet> caches) { caches_ = std::move(caches); }
  void edge(std::uint8_t a, std::uint8_t b) {
    auto lsn = session_->stage_edge_upsert("LINK", doc_id(a), doc_id(b), core::EdgeWriteRecord{{}, 0});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  // An upsert returns its sequence number, but a raw entry must carry one, so it is taken from the
  // session beforehand. The deletion shows after the next commit or flush.
  void tombstone(std::uint8_t n) {
    const std::uint64_t lsn = session_->take_lsn();
    auto staged = session_->stage_entry(
        storage::WalEntry{storage::MemKey::node(doc_id(n)), storage::WalOp::tombstone(), lsn});
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
  }

  // Parse and lowering failures become execution errors with their own prefix, so the text tells
  // which stage refused the query. The plan is executed as lowered, with no optimizer step here.
  exec::ExecResult<exec::walker::Rows> rows(const std::string& query, const exec::Params& params = {}) {
    auto statement = cypher::parse_query(query);
    if (!statement) return std::unexpected(exec::ExecError::runtime("parse error: " + statement.error().message));
    auto plan = plan::lower_to_logical_plan(*statement);
    if (!plan) return std::unexpected(exec::ExecError::runtime("lower error: " + plan.error().message_));
    auto snap = snapshot();
    const BuiltinProcedures runner;
    return exec::walker::box_execute(*plan, *snap, params, nullptr, &runner);
  }

  // "n1 0.500000, n2 0.250000" over the columns `node` and `score`; "error: ..." on failure.
  std::string run(const std::string& query, const exec::Params& params = {}) {
    return text(rows(query, params));
  }

  // No rows give an empty string, which cannot be mistaken for a failure. Column names are dropped
  // and only the cells are printed.
  static std::string text(const exec::ExecResult<exec::walker::Rows>& rows) {
    if (!rows) return "error: " + rows.error().display();
    std::string out;
    for (const auto& row : *rows) {
      if (!out.empty()) out += ", ";
      std::string cells;
      for (const auto& [name, value] : row) {
        if (!cells.empty()) cells += ' ';
        cells += cell_text(value);
      }
      out += cells;
    }
    return out;
  }

 private:
  // Must stay before ns_, which is initialized from store_.store: members are built in declaration
  // order.
  read::StoreHandle store_;
  storage::NamespaceContext ns_;
  // Optional because opening can fail and needs the manifest stored first, so it is filled at the
  // end of the constructor.
  std::optional<storage::WriterSession> session_;
  // Null until use_caches is called; snapshots then read without caches.
  std::shared_ptr<read::CacheSet> caches_;
};

}  // namespace korvel::procedures::testing
