// Split-block bloom filter over 16-byte ids and its `.bloom` side-car object.
//
// The filter has the block shape, salts and block selection of the Parquet split-block filter,
// hashed with XXH3-64 (seed 0). The side-car layout (all little-endian):
//   0  magic "QXBLOOM\0"      8  format_major u32 = 1    12 bits_per_key u8
//   13 zero u8                14 zero u16                16 block_count u32
//   20 key_count u64          28 blocks (32 bytes each)  end: XXH3-64 of everything before
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/store/object_path.h"
#include "korvel/base/uuid.h"

namespace korvel::table {

using IdBytes = std::span<const std::uint8_t, 16>;

class SplitBlockBloom {
 public:
  using Block = std::array<std::uint32_t, 8>;
  static constexpr std::uint8_t kBitsPerKey = 10;

  // About ten bits per key and never fewer than 256 bits (one block).
  static SplitBlockBloom create(std::uint64_t expected_keys);
  // A filter read back from a side-car; `blocks` may be empty only there.
  static SplitBlockBloom from_parts(std::vector<Block> blocks, std::uint64_t key_count,
                                    std::uint8_t bits_per_key);

  void insert(IdBytes id);
  // Inserts every id of `ids`, 16 bytes each, back to back: the filter insert() one by one
  // would make.
  void insert_packed(std::span<const std::uint8_t> ids);
  // False only when `id` was certainly never inserted. A filter without blocks cannot rule
  // anything out, so it answers true.
  bool contains(IdBytes id) const;

  std::uint64_t block_count() const { return blocks_.size(); }
  std::uint64_t key_count() const { return key_count_; }
  std::uint8_t bits_per_key() const { return bits_per_key_; }
  const std::vector<Block>& blocks() const { return blocks_; }

  friend bool operator==(const SplitBlockBloom&, const SplitBlockBloom&) = default;

 private:
  SplitBlockBloom() = default;
  static constexpr std::size_t kIdBytes = 16;
  static constexpr std::size_t kInsertRange = 1 << 15;  // ids per range when inserted side by side
  std::vector<Block> blocks_;
  std::uint64_t key_count_ = 0;
  std::uint8_t bits_per_key_ = kBitsPerKey;
};

struct BloomSidecar {
  std::string path_;  // relative to the namespace: sst/level0/<file name>
  std::uint32_t size_bytes_ = 0;
  std::uint32_t block_count_ = 0;
  std::uint64_t key_count_ = 0;
  std::uint8_t bits_per_key_ = 0;
  std::uint64_t xxhash3_64_ = 0;
  store::ObjectPath object_key_;  // full store path, for the upload
  base::Bytes bytes_;
};

// Serialises the filter of a table named by `table_uuid` (kind "nodes", "edges-fwd", ...; name
// empty for node tables) into sst/level0/<uuid>-<kind>-<name>.bloom under `namespace_root` (the
// namespace's object path). No filter gives no side-car.
core::StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(
    const store::ObjectPath& namespace_root, const base::Uuid& table_uuid, std::string_view kind,
    std::string_view name, const std::optional<SplitBlockBloom>& bloom);

core::StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(
    const store::NamespacePaths& paths, const base::Uuid& table_uuid, std::string_view kind, std::string_view name,
    const std::optional<SplitBlockBloom>& bloom);

// Checks and decodes a side-car; damage is reported as Corrupted at `object_path`.
core::StorageResult<SplitBlockBloom> parse_bloom_sidecar(std::string_view object_path,
                                                         std::span<const std::uint8_t> bytes);

// Where the block that would hold `id` lies in a side-car of `block_count` blocks (at least one),
// and what that block, as stored, says of `id`: false only when `id` was certainly never inserted.
// A first probe can read just this block; an answer of false is only as good as the block's bytes,
// which no hash covers on their own.
std::uint64_t bloom_block_offset(IdBytes id, std::uint64_t block_count);
inline constexpr std::size_t kBloomBlockBytes = 32;
bool bloom_block_contains(std::span<const std::uint8_t> block, IdBytes id);
// The side-car size of a filter of `block_count` blocks.
std::uint64_t bloom_sidecar_size(std::uint64_t block_count);

// A side-car's filter probed where its bytes lie: checked as parse_bloom_sidecar checks it, and
// answering as the parsed filter would, without copying its blocks (a table's filter runs to
// megabytes, and a first read wants one block of it).
class BloomSidecarFilter {
 public:
  static core::StorageResult<BloomSidecarFilter> open(std::string_view object_path, base::Bytes bytes);
  bool contains(IdBytes id) const;
  std::uint64_t block_count() const { return block_count_; }

 private:
  BloomSidecarFilter() = default;
  base::Bytes bytes_;
  std::uint64_t block_count_ = 0;
};

}  // namespace korvel::table
