// A memory store that adds up the bytes its gets return, for tests of how little a read fetches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korvel/store/memory_store.h"

namespace korvel::table::testing {

// Forwards to a memory store and adds up the bytes its gets return; `before_get` runs first.
class CountingStore final : public store::ObjectStore {
 public:
  store::Result<store::PutResult> put(const store::ObjectPath& p, base::Bytes d, const store::PutMode& m) override {
    return inner_.put(p, std::move(d), m);
  }
  using store::ObjectStore::put;
  store::Result<std::unique_ptr<store::MultipartUpload>> put_multipart(const store::ObjectPath& p) override {
    return inner_.put_multipart(p);
  }
  store::Result<store::GetResult> get(const store::ObjectPath& p, const store::GetOptions& o) override {
    if (before_get) before_get();
    auto got = inner_.get(p, o);
    if (got) bytes_read += got->bytes.size();
    return got;
  }
  using store::ObjectStore::get;
  store::Result<store::ObjectMeta> head(const store::ObjectPath& p) override { return inner_.head(p); }
  std::unique_ptr<store::ObjectLister> list(const store::ObjectPath& p) override { return inner_.list(p); }
  store::Result<void> delete_object(const store::ObjectPath& p) override { return inner_.delete_object(p); }
  store::Result<void> copy(const store::ObjectPath& a, const store::ObjectPath& b) override { return inner_.copy(a, b); }
  std::string display() const override { return "CountingStore"; }
  std::string debug() const override { return "CountingStore"; }

  std::uint64_t bytes_read = 0;
  std::function<void()> before_get;

 private:
  store::MemoryObjectStore inner_;
};

}  // namespace korvel::table::testing
