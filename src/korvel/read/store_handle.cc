/*
 * Numbers opened stores from one atomic counter for the whole process, so concurrent opens get
 * distinct identities.
 */
#include "korvel/read/store_handle.h"

#include <atomic>

namespace korvel::read {

StoreHandle StoreHandle::open(std::shared_ptr<store::ObjectStore> opened) {
  static std::atomic<std::uint64_t> next{1};
  return StoreHandle{std::move(opened), next.fetch_add(1, std::memory_order_relaxed)};
}

}  // namespace korvel::read
