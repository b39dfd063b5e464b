// What the whole-stream decode and the resumable stream cursor share: the memory pool that bounds
// what a damaged stream can make the IPC reader allocate, the read options and the size refusal.
#pragma once

#include <arrow/ipc/options.h>
#include <arrow/memory_pool.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/table/edge_errors.h"

namespace korvel::table {

// A pool that refuses to hold more than `cap` bytes at once, so that a damaged stream cannot make
// the IPC reader allocate without bound (for instance through compressed IPC bodies).
class CappedPool final : public arrow::MemoryPool {
 public:
  explicit CappedPool(std::int64_t cap) : cap_(cap) {}

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override;
  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override;
  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override;
  std::int64_t bytes_allocated() const override { return held_; }
  std::int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  arrow::Status admit(std::int64_t growth) const;
  // The C library's allocator: a stream cursor keeps every buffer it decodes, and the default
  // pool's fresh pages cost several times the decode when that many are kept.
  arrow::MemoryPool* base_ = arrow::system_memory_pool();
  std::int64_t cap_;
  std::atomic<std::int64_t> held_{0};
};

// One thread, the given pool, and buffers aligned for their data types.
arrow::ipc::IpcReadOptions stream_read_options(arrow::MemoryPool* pool);

std::unexpected<core::StorageError> stream_too_large(std::string_view name, std::size_t limit);

// Makes the memory pools and the CPU memory manager a stream decode goes through, each made by
// Arrow on its first use: done when a database opens, so the first edge read after it does not
// wait for them.
void prepare_stream_decoding();

}  // namespace korvel::table
