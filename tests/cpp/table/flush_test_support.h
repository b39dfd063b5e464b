// Fixtures for the flush tests: a store decorator that records puts and multipart uploads, can
// slow every request down and fail chosen ones, and counts how many are outstanding at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/object_store.h"

namespace korvel::core {
// Declared in the namespace of StorageError so that GoogleTest finds it by argument-dependent
// lookup and prints the debug text when an assertion fails.
inline void PrintTo(const StorageError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace korvel::core

namespace korvel::table::testing {

// Only the first and last bytes vary and the rest stay zero, so node(1) and node(1, 2) differ in
// byte 15 alone.
inline core::NodeId node(std::uint8_t first, std::uint8_t last = 0) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return core::NodeId::from_bytes(b);
}

inline store::StoreError injected(std::string cause = "injected") {
  return store::StoreError::generic("RecordingStore", std::move(cause));
}

// Puts and multipart calls are noted here, then forwarded to inner_. mu_ guards fail_, puts_ and
// parts_, and the counters are atomic, so pool workers can share one store. delay_ has neither
// protection, so set it before uploads start.
class RecordingStore final : public store::ObjectStore {
 public:
  struct Put {
    std::string path;
    bool create_only = false;
    std::size_t size = 0;
  };
  struct Part {
    std::string path;
    std::size_t index = 0;
    std::size_t size = 0;
  };

  explicit RecordingStore(std::shared_ptr<store::ObjectStore> inner = std::make_shared<store::MemoryObjectStore>())
      : inner_(std::move(inner)) {}

  // Every put and part takes this long.
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  // Puts (and parts, by "<path>#<index>") whose text this says yes to fail before being stored;
  // `delay` is not applied to them, so they fail first.
  void fail_when(std::function<bool(const std::string&)> rule) {
    std::lock_guard lock(mu_);
    fail_ = std::move(rule);
  }

  std::vector<Put> puts() const { return locked(puts_); }
  std::vector<Part> parts() const { return locked(parts_); }
  std::size_t multipart_starts() const { return starts_; }
  std::size_t completes() const { return completes_; }
  std::size_t aborts() const { return aborts_; }
  // A peak that never falls back. It covers puts and parts, not multipart starts, completes or
  // aborts.
  std::size_t max_in_flight() const { return max_in_flight_; }
  store::ObjectStore& inner() { return *inner_; }

  store::Result<store::PutResult> put(const store::ObjectPath& path, base::Bytes data,
                                      const store::PutMode& mode) override {
    // Checked before enter(), so an injected failure is neither recorded nor counted as in flight.
    // The path becomes the error's cause, which lets a test tell which object failed.
    if (should_fail(path.text())) return std::unexpected(injected(path.text()));
    // The guard is destroyed only after the return expression has been evaluated, so the request
    // counts as in flight throughout the inner put.
    auto guard = enter();
    {
      // The lock ends with this block; held across the inner put, it would force requests to run
      // one at a time. The size is read here because data is moved away below.
      std::lock_guard lock(mu_);
      puts_.push_back(Put{path.text(), std::holds_alternative<store::Create>(mode), data.size()});
    }
    return inner_->put(path, std::move(data), mode);
  }
  using store::ObjectStore::put;

  store::Result<std::unique_ptr<store::MultipartUpload>> put_multipart(const store::ObjectPath& path) override {
    ++starts_;
    auto inner = inner_->put_multipart(path);
    if (!inner) return std::unexpected(inner.error());
    // The upload keeps a reference to this store, so the store must outlive it.
    return std::unique_ptr<store::MultipartUpload>(std::make_unique<Upload>(*this, path.text(), std::move(*inner)));
  }
  store::Result<store::GetResult> get(const store::ObjectPath& p, const store::GetOptions& o) override {
    return inner_->get(p, o);
  }
  using store::ObjectStore::get;
  store::Result<store::ObjectMeta> head(const store::ObjectPath& p) override { return inner_->head(p); }
  std::unique_ptr<store::ObjectLister> list(const store::ObjectPath& p) override { return inner_->list(p); }
  store::Result<void> delete_object(const store::ObjectPath& p) override { return inner_->delete_object(p); }
  store::Result<void> copy(const store::ObjectPath& a, const store::ObjectPath& b) override {
    return inner_->copy(a, b);
  }
  std::string display() const override { return "RecordingStore"; }
  std::string debug() const override { return "RecordingStore"; }

 private:
  class Upload final : public store::MultipartUpload {
   public:
    Upload(RecordingStore& owner, std::string path, std::unique_ptr<store::MultipartUpload> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    store::Result<void> put_part(std::size_t index, base::Bytes data) override {
      if (owner_.should_fail(path_ + "#" + std::to_string(index))) return std::unexpected(injected("part"));
      auto guard = owner_.enter();
      {
        std::lock_guard lock(owner_.mu_);
        owner_.parts_.push_back(Part{path_, index, data.size()});
      }
      return inner_->put_part(index, std::move(data));
    }
    store::Result<store::PutResult> complete() override {
      // Counts attempts: the increment comes before the inner call and stands even if that call
      // fails.
      ++owner_.completes_;
      return inner_->complete();
    }
    store::Result<void> abort() override {
      ++owner_.aborts_;
      return inner_->abort();
    }

   private:
    RecordingStore& owner_;
    std::string path_;
    std::unique_ptr<store::MultipartUpload> inner_;
  };

  // Gives back one in-flight slot on destruction. enter() returns it as a temporary built directly
  // in the caller's variable, so the decrement runs once; a copy would decrement twice and could
  // wrap the unsigned count.
  struct InFlight {
    RecordingStore* store;
    ~InFlight() { --store->in_flight_; }
  };
  InFlight enter() {
    const std::size_t now = ++in_flight_;
    std::size_t seen = max_in_flight_.load();
    // Raises the peak without a lock. A failed exchange reloads seen: with now at 3 and seen at 2,
    // if another thread has stored 4, seen becomes 4 and the loop ends.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return InFlight{this};
  }
  bool should_fail(const std::string& text) const {
    // The rule runs with mu_ held, so it must not call puts(), parts() or anything else that takes
    // this non-recursive mutex. With no rule set, nothing fails.
    std::lock_guard lock(mu_);
    return fail_ && fail_(text);
  }
  template <class T>
  T locked(const T& v) const {
    // The returned copy is made before the lock is released, so callers get a stable snapshot.
    std::lock_guard lock(mu_);
    return v;
  }

  std::shared_ptr<store::ObjectStore> inner_;
  mutable std::mutex mu_;
  std::function<bool(const std::string&)> fail_;
  std::vector<Put> puts_;
  std::vector<Part> parts_;
  std::atomic<std::size_t> starts_{0}, completes_{0}, aborts_{0};
  std::atomic<std::size_t> in_flight_{0}, max_in_flight_{0};
  std::chrono::milliseconds delay_{0};
};

}  // namespace korvel::table::testing
