// The default two-step put: everything happens when it is published.
#include <utility>

#include "korvel/store/object_store.h"

namespace korvel::store {
namespace {

// Refers to the store without owning it, so the store must outlive this object. publish() moves
// the bytes out, so it is good for one call.
class DeferredPut final : public PreparedPut {
 public:
  DeferredPut(ObjectStore& store, ObjectPath path, base::Bytes data, PutMode mode)
      : store_(store), path_(std::move(path)), data_(std::move(data)), mode_(std::move(mode)) {}
  Result<PutResult> publish() override { return store_.put(path_, std::move(data_), mode_); }

 private:
  ObjectStore& store_;
  ObjectPath path_;
  base::Bytes data_;
  PutMode mode_;
};

}  // namespace

// The durability argument is unused, since put() takes none. Path and mode are copied because the
// caller's may be gone by publish().
Result<std::unique_ptr<PreparedPut>> ObjectStore::prepare_put(const ObjectPath& path, base::Bytes data,
                                                               const PutMode& mode, PutDurability) {
  return std::make_unique<DeferredPut>(*this, path, std::move(data), mode);
}

}  // namespace korvel::store
