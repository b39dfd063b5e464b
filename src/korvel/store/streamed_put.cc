// The default streamed put: the bytes are kept in memory and put as one object when published.
#include <algorithm>
#include <utility>
#include <vector>

#include "korvel/store/object_store.h"

namespace korvel::store {
namespace {

class BufferedStreamedPut final : public StreamedPut {
 public:
  BufferedStreamedPut(ObjectStore& store, ObjectPath path, PutMode mode)
      : store_(store), path_(std::move(path)), mode_(std::move(mode)) {}
  Result<void> append(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset)
      return std::unexpected(StoreError::generic(store_.display(), "a streamed put overwrote bytes it never wrote"));
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  Result<PutResult> publish() override {
    return store_.put(path_, base::Bytes::from_vector(std::exchange(bytes_, {})), mode_);
  }

 private:
  ObjectStore& store_;
  ObjectPath path_;
  PutMode mode_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Result<std::unique_ptr<StreamedPut>> ObjectStore::begin_streamed_put(const ObjectPath& path, const PutMode& mode) {
  return std::unique_ptr<StreamedPut>(std::make_unique<BufferedStreamedPut>(*this, path, mode));
}

}  // namespace korvel::store
