// An object store in process memory, private to whoever holds the handle. Entity tags are a
// store-wide counter, so every write gets a tag no earlier write had.
#pragma once

#include <map>
#include <mutex>

#include "korvel/store/object_store.h"

namespace korvel::store {

class MemoryObjectStore final : public ObjectStore {
 public:
  static constexpr const char* kName = "MemoryObjectStore";

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  Result<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  using ObjectStore::get;
  Result<ObjectMeta> head(const ObjectPath& path) override;
  std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) override;
  Result<void> delete_object(const ObjectPath& path) override;
  Result<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  PiecewiseWrites piecewise_writes() const override { return PiecewiseWrites::kWhole; }
  std::string display() const override { return kName; }
  std::string debug() const override { return kName; }

 private:
  struct Entry {
    base::Bytes data;
    Timestamp last_modified;
    std::uint64_t generation = 0;
  };
  static ObjectMeta meta_of(const ObjectPath& path, const Entry& e);
  // Stores `data` at `path` under mu_; the caller has checked the mode.
  PutResult store_locked(const ObjectPath& path, base::Bytes data);

  mutable std::mutex mu_;
  std::map<ObjectPath, Entry> objects_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace korvel::store
