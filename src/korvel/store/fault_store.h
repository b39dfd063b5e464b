// A store decorator for tests: forwards to an inner store, counts requests, and injects failures
// (fail the n-th call of a kind; store a put but report it failed; list page by page, so that
// writes made while a listing is read show up in it as they would on a paging cloud store).
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "korvel/store/object_store.h"

namespace korvel::store {

enum class StoreOp { Put, MultipartPut, Get, Head, List, Delete, Copy };
inline constexpr std::size_t kStoreOpCount = 7;

class FaultInjectingStore final : public ObjectStore {
 public:
  explicit FaultInjectingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // The n-th call of `op` from now (1 = the next one) fails with `error` and never reaches the
  // inner store. A listing fails on its first step.
  void fail_nth(StoreOp op, std::size_t n, StoreError error);
  // The n-th put from now is stored by the inner store and then reported as failed with `error`.
  void fail_nth_after_put(std::size_t n, StoreError error);
  // The n-th call of `op` from now and every one after it fail with `error` (a disk that filled up)
  // until heal().
  void fail_from_nth(StoreOp op, std::size_t n, StoreError error);
  // Drops every failure still to come.
  void heal();
  // Listings read `page_size` entries at a time, each page requested when it is reached
  // (0: one request at the first step).
  void list_in_pages(std::size_t page_size);
  // Runs before each call is counted and forwarded, outside any lock of this store.
  void before_call(std::function<void(StoreOp, const ObjectPath&)> hook);

  std::size_t count(StoreOp op) const;
  std::size_t total_count() const;
  void reset_counts();

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  Result<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  using ObjectStore::get;
  Result<std::vector<base::Bytes>> get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges) override;
  Result<ObjectMeta> head(const ObjectPath& path) override;
  std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) override;
  std::unique_ptr<ObjectLister> list_with_offset(const ObjectPath& prefix, const ObjectPath& offset) override;
  Result<void> delete_object(const ObjectPath& path) override;
  Result<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  Result<std::size_t> remove_interrupted_puts(const ObjectPath& prefix, std::chrono::seconds min_age) override {
    return inner_->remove_interrupted_puts(prefix, min_age);
  }
  std::string display() const override { return "FaultInjectingStore(" + inner_->display() + ")"; }
  std::string debug() const override { return "FaultInjectingStore { inner: " + inner_->debug() + " }"; }

  // Counts one request of `op` and applies the rules; the error to fail it with before or after.
  struct Verdict {
    std::optional<StoreError> before;
    std::optional<StoreError> after;
  };
  Verdict enter(StoreOp op, const ObjectPath& path);
  ObjectStore& inner() { return *inner_; }
  std::size_t page_size() const;

 private:
  struct Rule {
    StoreOp op;
    std::size_t remaining;
    StoreError error;
    bool after;
    bool lasting = false;  // stays once reached
  };
  std::unique_ptr<ObjectLister> paged_list(const ObjectPath& prefix, std::optional<ObjectPath> offset);

  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mu_;
  std::array<std::size_t, kStoreOpCount> counts_{};
  std::vector<Rule> rules_;
  std::size_t page_size_ = 0;
  std::function<void(StoreOp, const ObjectPath&)> hook_;
};

}  // namespace korvel::store
