// A real writer session over a memory store whose first manifest carries a given schema: for tests
// that need commits and flushes exactly as the client makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/read/property_lookup_cache.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"

namespace korvel::read::testing {

// Writes a first manifest body and its pointer directly into a memory store, then opens a writer
// session over them, so the session starts from the given schema. Tests stage writes with
// upsert(), install the batch with commit(), may turn it into tables with flush(), and read
// through snapshot(). The store and the lookup memo belong to this object and stay the same across
// reopen(), which replaces only the session.
class SessionWorld {
 public:
  SessionWorld(const std::string& ns_name, core::Schema schema)
      : store_(StoreHandle::open(std::make_shared<store::MemoryObjectStore>())),
        ns_{store::NamespacePaths("", ns_name), store_.store} {
    core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
    m.version_ = 1;
    m.schema_ = std::move(schema);
    auto body = m.to_json();
    EXPECT_TRUE(body.has_value());
    const store::ObjectPath body_path = store::manifest_body_path(ns_.paths, 1);
    // The body goes in before the pointer that names it by path, both for version 1; reopen()
    // needs the two in place to find the schema.
    EXPECT_TRUE(store_.store->put(body_path, *body).has_value());
    const core::ManifestPointer pointer{1, m.epoch_, body_path.text()};
    EXPECT_TRUE(store_.store->put(store::manifest_pointer_path(ns_.paths, 1), pointer.to_json()).has_value());
    reopen();
  }

  // A new session on the namespace, with a lookup-by-value memo wired as the client wires it.
  void reopen() {
    session_.reset();
    auto s = storage::WriterSession::open(ns_);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    session_.emplace(std::move(*s));
    storage::ReadHandles handles;
    handles.table_memo = lookups_;
    // The hook holds its own shared_ptr to the memo, so it stays valid wherever the handles are
    // copied.
    handles.clear_table_memo = [lookups = lookups_] { lookups->clear(); };
    session_->set_read_handles(handles);
  }

  storage::WriterSession& session() { return *session_; }
  const StoreHandle& store() const { return store_; }
  const std::shared_ptr<PropertyLookupCache>& lookups() const { return lookups_; }

  void upsert(const core::NodeId& id, const std::string& label, core::PropertyMap p) {
    auto lsn = session_->stage_node_upsert(id, label, core::NodeWriteRecord{std::move(p), 0, {}});
    ASSERT_TRUE(lsn.has_value()) << lsn.error().display();
  }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void flush() {
    table::FlushReadHooks hooks;
    // Passing on the session's own hook lets the flush clear the same memo that reopen() wired in.
    hooks.clear_table_memo = session_->read_handles().clear_table_memo;
    auto r = table::flush_memtable(*session_, session_->current().manifest.schema_, hooks);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The committed state, or with `staged` the current batch too.
  std::unique_ptr<Snapshot> snapshot(bool staged = false) {
    return std::make_unique<Snapshot>(store_, ns_.paths.object_path().text(),
                                      staged ? session_->snapshot_with_staged() : session_->snapshot());
  }

 private:
  // Declared before ns_, whose initializer reads store_.store: members are initialized in
  // declaration order.
  StoreHandle store_;
  storage::NamespaceContext ns_;
  std::optional<storage::WriterSession> session_;
  // Created before the constructor body runs, because reopen() is called there and shares it.
  std::shared_ptr<PropertyLookupCache> lookups_ = std::make_shared<PropertyLookupCache>();
};

}  // namespace korvel::read::testing
