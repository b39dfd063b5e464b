// A table file handed to a store without streamed writes of its own (the cloud stores) as it is
// written: once it outgrows one part, it goes up as a multipart upload of parts of
// kMultipartThreshold bytes, a few in flight at once, completed when the flush publishes it. The
// last part's worth of bytes stays held, so that the footer can still be sealed in place; a table
// that never outgrows that goes up as one create-only put, as an upload of its bytes would. At
// most a few parts are held in memory, whatever the table's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel/base/thread_pool.h"
#include "korvel/store/object_store.h"

namespace korvel::table {

class MultipartTablePut final : public store::StreamedPut {
 public:
  MultipartTablePut(store::ObjectStore& store, base::ThreadPool& pool, store::ObjectPath path);
  MultipartTablePut(const MultipartTablePut&) = delete;
  MultipartTablePut& operator=(const MultipartTablePut&) = delete;
  ~MultipartTablePut() override;  // an upload not completed is aborted

  store::Result<void> append(std::span<const std::uint8_t> bytes) override;
  // Only bytes not yet sent (the last part's worth, at least) can be replaced.
  store::Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  store::Result<store::PutResult> publish() override;

 private:
  struct Parts;
  // Sends the first `n` held bytes as the next part.
  store::Result<void> send(std::size_t n);

  store::ObjectStore& store_;
  base::ThreadPool& pool_;
  store::ObjectPath path_;
  std::vector<std::uint8_t> held_;  // bytes not yet sent, from held_at_ on
  std::size_t held_at_ = 0;
  std::uint64_t sent_ = 0;  // bytes already handed to parts
  std::unique_ptr<store::MultipartUpload> upload_;
  std::unique_ptr<Parts> parts_;
  bool finished_ = false;
};

}  // namespace korvel::table
