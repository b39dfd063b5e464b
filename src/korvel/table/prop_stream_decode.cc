/*
 * Byte accounting for the capped Arrow pool, with the read options and the size error that stream
 * decoders share. A request to allocate or grow is admitted against the cap first, then passed to
 * the base pool, and counted only once that succeeds, so a refused or failed request leaves the
 * count as it was.
 */
#include "korvel/table/prop_stream_decode.h"

#include <arrow/device.h>
#include <fmt/format.h>

namespace korvel::table {

arrow::Status CappedPool::Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) {
  ARROW_RETURN_NOT_OK(admit(size));
  ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
  held_ += size;
  return arrow::Status::OK();
}

arrow::Status CappedPool::Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                                     std::uint8_t** ptr) {
  ARROW_RETURN_NOT_OK(admit(new_size - old_size));
  ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
  held_ += new_size - old_size;
  return arrow::Status::OK();
}

void CappedPool::Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) {
  base_->Free(buffer, size, alignment);
  held_ -= size;
}

arrow::Status CappedPool::admit(std::int64_t growth) const {
  // Compares with cap_ - growth, so held_ + growth is never formed and cannot overflow. With a cap
  // of 100 and 70 held, a growth of 30 passes and 31 is refused; shrinking always passes.
  if (growth > 0 && (growth > cap_ || held_ > cap_ - growth)) {
    return arrow::Status::OutOfMemory("property stream exceeds ", cap_, " bytes");
  }
  return arrow::Status::OK();
}

arrow::ipc::IpcReadOptions stream_read_options(arrow::MemoryPool* pool) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = pool;
  options.use_threads = false;
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  return options;
}

void prepare_stream_decoding() {
  (void)arrow::system_memory_pool();
  (void)arrow::default_cpu_memory_manager();
}

std::unexpected<core::StorageError> stream_too_large(std::string_view name, std::size_t limit) {
  return edge_corrupted(fmt::format("property stream {} decompresses beyond {} bytes", name, limit));
}

}  // namespace korvel::table
