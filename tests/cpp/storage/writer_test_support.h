// Fixtures for the writer-session and manifest tests: a store decorator whose faults target one
// key (the commit puts its segment and body at the same time, so "the n-th put" names no
// particular object), and a builder that writes namespace objects directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/hash.h"
#include "korvel/core/manifest.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/namespace_context.h"
#include "korvel/storage/wal_append.h"
#include "korvel/storage/wal_entry.h"
#include "korvel/storage/wal_segment.h"
#include "korvel/store/memory_store.h"
#include "wal_test_util.h"

namespace korvel::core {
inline void PrintTo(const StorageError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace korvel::core

namespace korvel::storage::testing {

enum class Op { Put, Get, Head, List, Delete };

// Forwards to an in-memory store; a rule makes calls of one kind on one key fail, either before
// they reach the store or after a put was stored (a lost reply).
class KeyedFaultStore final : public store::ObjectStore {
 public:
  struct Rule {
    Op op;
    std::string key;  // object key text; for List the listed prefix
    store::StoreError error;
    bool after_put = false;
    int times = 1;  // -1: every time
  };

  KeyedFaultStore() : inner_(std::make_shared<store::MemoryObjectStore>()) {}

  void fail(Op op, const store::ObjectPath& key, store::StoreError error, int times = 1) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{op, key.text(), std::move(error), false, times});
  }
  void fail_after_put(const store::ObjectPath& key, store::StoreError error) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{Op::Put, key.text(), std::move(error), true, 1});
  }
  // Runs `action` once, just before the next put at `key` reaches the store: another writer acting
  // between two steps of the code under test.
  void before_put(const store::ObjectPath& key, std::function<void(store::ObjectStore&)> action) {
    std::lock_guard lock(mu_);
    before_put_.emplace_back(key.text(), std::move(action));
  }
  // Listings of `prefix` show nothing, as a listing that lags behind the writes would.
  void hide_listing(const store::ObjectPath& prefix) {
    std::lock_guard lock(mu_);
    hidden_.push_back(prefix.text());
  }
  void clear_faults() {
    std::lock_guard lock(mu_);
    rules_.clear();
    hidden_.clear();
  }
  std::size_t puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }

  store::Result<store::PutResult> put(const store::ObjectPath& path, base::Bytes data,
                                      const store::PutMode& mode) override {
    std::function<void(store::ObjectStore&)> action;
    {
      std::lock_guard lock(mu_);
      ++puts_;
      auto it = std::ranges::find(before_put_, path.text(), &std::pair<std::string, decltype(action)>::first);
      if (it != before_put_.end()) {
        action = std::move(it->second);
        before_put_.erase(it);
      }
    }
    if (action) action(*inner_);
    auto rule = take(Op::Put, path);
    if (rule && !rule->after_put) return std::unexpected(rule->error);
    auto r = inner_->put(path, std::move(data), mode);
    if (rule && r) return std::unexpected(rule->error);
    return r;
  }
  using store::ObjectStore::put;
  store::Result<std::unique_ptr<store::MultipartUpload>> put_multipart(const store::ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  store::Result<store::GetResult> get(const store::ObjectPath& path, const store::GetOptions& options) override {
    if (auto rule = take(Op::Get, path)) return std::unexpected(rule->error);
    return inner_->get(path, options);
  }
  using store::ObjectStore::get;
  store::Result<store::ObjectMeta> head(const store::ObjectPath& path) override {
    if (auto rule = take(Op::Head, path)) return std::unexpected(rule->error);
    return inner_->head(path);
  }
  std::unique_ptr<store::ObjectLister> list(const store::ObjectPath& prefix) override {
    if (auto rule = take(Op::List, prefix)) return std::make_unique<FailingLister>(rule->error);
    {
      std::lock_guard lock(mu_);
      if (std::ranges::find(hidden_, prefix.text()) != hidden_.end()) return store::list_of({});
    }
    return inner_->list(prefix);
  }
  store::Result<void> delete_object(const store::ObjectPath& path) override {
    if (auto rule = take(Op::Delete, path)) return std::unexpected(rule->error);
    return inner_->delete_object(path);
  }
  store::Result<void> copy(const store::ObjectPath& from, const store::ObjectPath& to) override {
    return inner_->copy(from, to);
  }
  std::string display() const override { return "KeyedFaultStore"; }
  std::string debug() const override { return "KeyedFaultStore"; }

 private:
  struct FailingLister final : store::ObjectLister {
    explicit FailingLister(store::StoreError e) : error(std::move(e)) {}
    store::Result<std::optional<store::ObjectMeta>> next() override { return std::unexpected(error); }
    store::StoreError error;
  };

  std::optional<Rule> take(Op op, const store::ObjectPath& path) {
    std::lock_guard lock(mu_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (it->op != op || it->key != path.text()) continue;
      Rule rule = *it;
      if (it->times > 0 && --it->times == 0) rules_.erase(it);
      return rule;
    }
    return std::nullopt;
  }

  std::shared_ptr<store::MemoryObjectStore> inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> hidden_;
  std::vector<std::pair<std::string, std::function<void(store::ObjectStore&)>>> before_put_;
  std::size_t puts_ = 0;
};

inline store::StoreError generic_failure(std::string cause = "injected") {
  return store::StoreError::generic("KeyedFaultStore", std::move(cause));
}
inline store::StoreError already_exists_failure() { return store::StoreError::already_exists("x", "injected"); }

inline NamespaceContext memory_namespace(std::shared_ptr<store::ObjectStore> s = nullptr,
                                         std::string ns_name = "acme") {
  if (!s) s = std::make_shared<store::MemoryObjectStore>();
  return NamespaceContext{store::NamespacePaths("", std::move(ns_name)), std::move(s)};
}

// Every object key under the namespace, relative to it, sorted.
inline std::vector<std::string> object_names(const NamespaceContext& ns) {
  const std::string root = ns.paths.object_path().text() + "/";
  std::vector<std::string> names;
  auto listed = store::list_all(*ns.store, ns.paths.object_path());
  EXPECT_TRUE(listed.has_value());
  if (!listed) return names;
  for (const auto& m : *listed) names.push_back(m.location.text().substr(root.size()));
  std::sort(names.begin(), names.end());
  return names;
}

inline bool exists(const NamespaceContext& ns, const store::ObjectPath& key) { return ns.store->head(key).has_value(); }

inline base::Bytes read_object(const NamespaceContext& ns, const store::ObjectPath& key) {
  auto got = ns.store->get(key);
  EXPECT_TRUE(got.has_value()) << key.text();
  return got ? got->bytes : base::Bytes();
}

// A node upsert entry with an empty record, for segment fixtures.
inline WalEntry node_entry(std::uint8_t id, std::uint64_t lsn) {
  return WalEntry{MemKey::node(id_first(id)), WalOp::upsert(base::Bytes::copy_of(std::string_view("{}"))), lsn};
}

inline std::vector<WalRecord> records_for_lsns(std::uint64_t first, std::uint64_t last) {
  std::vector<WalRecord> records;
  for (std::uint64_t lsn = first; lsn <= last; ++lsn) {
    auto encoded = encode_wal_entry(node_entry(static_cast<std::uint8_t>(lsn), lsn));
    records.push_back(WalRecord{*encoded, lsn});
  }
  return records;
}

// Writes namespace objects directly, the way a writer would have left them.
class NamespaceBuilder {
 public:
  explicit NamespaceBuilder(NamespaceContext ns) : ns_(std::move(ns)) {}

  core::Manifest manifest(std::uint64_t version, std::uint64_t epoch) const {
    core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
    m.version_ = version;
    m.epoch_ = epoch;
    return m;
  }
  // Stores segment `seq` holding node upserts with LSNs first..last; returns its descriptor.
  core::WalSegmentDescriptor segment(std::uint64_t seq, std::uint64_t first, std::uint64_t last) const {
    auto bytes = encode_wal_segment(records_for_lsns(first, last));
    const store::ObjectPath key = store::wal_segment_path(ns_.paths, seq);
    EXPECT_TRUE(ns_.store->put(key, *bytes).has_value());
    return core::WalSegmentDescriptor{seq, key.text(), last, base::xxh3_64(bytes->span())};
  }
  void body(const core::Manifest& m) const {
    auto bytes = m.to_json();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(ns_.store->put(store::manifest_body_path(ns_.paths, m.version_), *bytes).has_value());
  }
  void pointer(const core::Manifest& m) const {
    const core::ManifestPointer p{m.version_, m.epoch_, store::manifest_body_path(ns_.paths, m.version_).text()};
    ASSERT_TRUE(ns_.store->put(store::manifest_pointer_path(ns_.paths, m.version_), p.to_json()).has_value());
  }
  void hint(const core::Manifest& m) const {
    const core::ManifestPointer p{m.version_, m.epoch_, store::manifest_body_path(ns_.paths, m.version_).text()};
    ASSERT_TRUE(ns_.store->put(store::manifest_current_path(ns_.paths), p.to_json()).has_value());
  }
  // Body and pointer: the version is installed.
  void install(const core::Manifest& m) const {
    body(m);
    pointer(m);
  }

 private:
  NamespaceContext ns_;
};

}  // namespace korvel::storage::testing
