#include "korvel/table/bloom.h"

#include <bit>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/base/hex.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"

namespace korvel::table {
namespace {

constexpr std::array<std::uint32_t, 8> kSalts = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU,
                                                 0xa2b7289dU, 0x705495c7U, 0x2df1424bU,
                                                 0x9efc4947U, 0x5c6bfb31U};
constexpr std::uint8_t kMagic[8] = {'Q', 'X', 'B', 'L', 'O', 'O', 'M', 0};
constexpr std::size_t kHeaderBytes = 28;
constexpr std::size_t kTrailerBytes = 8;
constexpr std::size_t kBlockBytes = kBloomBlockBytes;

struct Position {
  std::uint64_t block;
  std::uint32_t key;
};

Position position_of(IdBytes id, std::uint64_t block_count) {
  const std::uint64_t h = base::xxh3_64(id);
  // Scales the high half of the hash onto the blocks; exact in 128 bits for any block count.
  const auto scaled = static_cast<unsigned __int128>(h >> 32) * block_count;
  return {static_cast<std::uint64_t>(scaled >> 32), static_cast<std::uint32_t>(h)};
}

std::uint32_t bit_of(std::uint32_t key, std::size_t word) {
  return 1U << ((key * kSalts[word]) >> 27);
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Whether the stored block (its 8 words as little-endian bytes) has every bit of `key` set.
bool block_has(std::span<const std::uint8_t> block, std::uint32_t key) {
  for (std::size_t i = 0; i < 8; ++i)
    if ((read_u32(block, 4 * i) & bit_of(key, i)) == 0) return false;
  return true;
}

std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

struct ParsedHeader {
  std::uint32_t block_count;
  std::uint64_t key_count;
  std::uint8_t bits_per_key;
};

// Structural checks shared by the reader and the writer's self-check (everything but the trailer).
std::expected<ParsedHeader, std::string> check_structure(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes + kTrailerBytes)
    return std::unexpected(fmt::format("bloom body too small ({} bytes)", bytes.size()));
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return std::unexpected(std::string("bloom magic mismatch"));
  if (bytes[8] != 1) return std::unexpected(fmt::format("unsupported bloom format_major={}", bytes[8]));
  const std::uint32_t block_count = read_u32(bytes, 16);
  const std::uint64_t expected =
      static_cast<std::uint64_t>(block_count) * kBlockBytes + kHeaderBytes + kTrailerBytes;
  if (expected != bytes.size())
    return std::unexpected(
        fmt::format("bloom size mismatch: header says {} bytes, got {}", expected, bytes.size()));
  return ParsedHeader{block_count, read_u64(bytes, 20), bytes[12]};
}

}  // namespace

SplitBlockBloom SplitBlockBloom::create(std::uint64_t expected_keys) {
  const std::uint64_t keys = std::max<std::uint64_t>(expected_keys, 1);
  const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = keys > max_u64 / kBitsPerKey ? max_u64 : keys * kBitsPerKey;
  const std::uint64_t wanted = std::max<std::uint64_t>(bits, 256);
  SplitBlockBloom bloom;
  bloom.blocks_.assign(wanted / 256 + (wanted % 256 != 0 ? 1 : 0), Block{});
  return bloom;
}

SplitBlockBloom SplitBlockBloom::from_parts(std::vector<Block> blocks, std::uint64_t key_count,
                                            std::uint8_t bits_per_key) {
  SplitBlockBloom bloom;
  bloom.blocks_ = std::move(blocks);
  bloom.key_count_ = key_count;
  bloom.bits_per_key_ = bits_per_key;
  return bloom;
}

void SplitBlockBloom::insert(IdBytes id) {
  if (key_count_ != std::numeric_limits<std::uint64_t>::max()) ++key_count_;
  if (blocks_.empty()) return;
  const Position pos = position_of(id, blocks_.size());
  Block& block = blocks_[pos.block];
  for (std::size_t i = 0; i < block.size(); ++i) block[i] |= bit_of(pos.key, i);
}

void SplitBlockBloom::insert_packed(std::span<const std::uint8_t> ids) {
  const std::uint64_t n = ids.size() / kIdBytes;
  const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  key_count_ = key_count_ > max_u64 - n ? max_u64 : key_count_ + n;
  if (blocks_.empty()) return;
  // Setting bits commutes, so ranges of ids go side by side, each bit set atomically.
  base::parallel_for(n, kInsertRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Position pos = position_of(IdBytes(ids.data() + k * kIdBytes, kIdBytes), blocks_.size());
      Block& block = blocks_[pos.block];
      for (std::size_t i = 0; i < block.size(); ++i)
        std::atomic_ref<std::uint32_t>(block[i]).fetch_or(bit_of(pos.key, i), std::memory_order_relaxed);
    }
  });
}

bool SplitBlockBloom::contains(IdBytes id) const {
  if (blocks_.empty()) return true;
  const Position pos = position_of(id, blocks_.size());
  const Block& block = blocks_[pos.block];
  for (std::size_t i = 0; i < block.size(); ++i)
    if ((block[i] & bit_of(pos.key, i)) == 0) return false;
  return true;
}

core::StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(
    const store::ObjectPath& namespace_root, const base::Uuid& table_uuid, std::string_view kind,
    std::string_view name, const std::optional<SplitBlockBloom>& bloom) {
  if (!bloom) return std::optional<BloomSidecar>{};
  if (bloom->block_count() > std::numeric_limits<std::uint32_t>::max() ||
      bloom->block_count() * kBlockBytes + kHeaderBytes + kTrailerBytes >
          std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(core::StorageError::invariant("bloom filter too large for its side-car"));

  const std::string file_name = fmt::format("{}-{}-{}.bloom", base::to_hex(table_uuid.bytes), kind, name);
  const std::string level = fmt::format("level{}", 0);

  base::LeWriter out;
  out.bytes(std::span<const std::uint8_t>(kMagic, sizeof kMagic));
  out.u32(1);
  out.u8(bloom->bits_per_key());
  out.u8(0);
  out.u16(0);
  out.u32(static_cast<std::uint32_t>(bloom->block_count()));
  out.u64(bloom->key_count());
  for (const auto& block : bloom->blocks())
    for (std::uint32_t word : block) out.u32(word);
  const std::uint64_t trailer = base::xxh3_64(std::span<const std::uint8_t>(out.buffer()));
  out.u64(trailer);
  base::Bytes bytes = base::Bytes::from_vector(out.take());

  auto parsed = check_structure(bytes.span());
  if (!parsed) return std::unexpected(core::StorageError::invariant("bloom side-car body is well-formed"));

  BloomSidecar sidecar;
  sidecar.path_ = fmt::format("sst/{}/{}", level, file_name);
  sidecar.size_bytes_ = static_cast<std::uint32_t>(bytes.size());
  sidecar.block_count_ = parsed->block_count;
  sidecar.key_count_ = parsed->key_count;
  sidecar.bits_per_key_ = parsed->bits_per_key;
  sidecar.xxhash3_64_ = read_u64(bytes.span(), bytes.size() - kTrailerBytes);
  sidecar.object_key_ = namespace_root.join("sst").join(level).join(file_name);
  sidecar.bytes_ = std::move(bytes);
  return std::optional<BloomSidecar>(std::move(sidecar));
}

core::StorageResult<std::optional<BloomSidecar>> build_bloom_sidecar(
    const store::NamespacePaths& paths, const base::Uuid& table_uuid, std::string_view kind, std::string_view name,
    const std::optional<SplitBlockBloom>& bloom) {
  return build_bloom_sidecar(paths.object_path(), table_uuid, kind, name, bloom);
}

namespace {

// The header of a side-car whose structure and trailer hash are checked.
core::StorageResult<ParsedHeader> checked_sidecar(std::string_view object_path, std::span<const std::uint8_t> bytes) {
  auto corrupted = [&](std::string detail) {
    return std::unexpected(core::StorageError::corrupted(std::string(object_path), std::move(detail)));
  };
  auto header = check_structure(bytes);
  if (!header) return corrupted(std::move(header).error());
  const std::size_t body = bytes.size() - kTrailerBytes;
  if (base::xxh3_64(bytes.first(body)) != read_u64(bytes, body)) return corrupted("bloom trailer xxhash mismatch");
  return *header;
}

}  // namespace

core::StorageResult<SplitBlockBloom> parse_bloom_sidecar(std::string_view object_path,
                                                         std::span<const std::uint8_t> bytes) {
  KORVEL_ASSIGN_OR_RETURN(const ParsedHeader header, checked_sidecar(object_path, bytes));
  std::vector<SplitBlockBloom::Block> blocks(header.block_count);
  static_assert(sizeof(SplitBlockBloom::Block) == kBlockBytes);
  if constexpr (std::endian::native == std::endian::little) {
    // The words are stored little-endian: on such a host the blocks are the stored bytes.
    if (!blocks.empty()) std::memcpy(blocks.data(), bytes.data() + kHeaderBytes, blocks.size() * kBlockBytes);
  } else {
    for (std::size_t b = 0; b < blocks.size(); ++b)
      for (std::size_t w = 0; w < 8; ++w) blocks[b][w] = read_u32(bytes, kHeaderBytes + b * kBlockBytes + 4 * w);
  }
  return SplitBlockBloom::from_parts(std::move(blocks), header.key_count, header.bits_per_key);
}

core::StorageResult<BloomSidecarFilter> BloomSidecarFilter::open(std::string_view object_path, base::Bytes bytes) {
  KORVEL_ASSIGN_OR_RETURN(const ParsedHeader header, checked_sidecar(object_path, bytes.span()));
  BloomSidecarFilter filter;
  filter.bytes_ = std::move(bytes);
  filter.block_count_ = header.block_count;
  return filter;
}

bool BloomSidecarFilter::contains(IdBytes id) const {
  if (block_count_ == 0) return true;
  const Position pos = position_of(id, block_count_);
  return block_has(bytes_.span().subspan(kHeaderBytes + pos.block * kBlockBytes, kBlockBytes), pos.key);
}

std::uint64_t bloom_block_offset(IdBytes id, std::uint64_t block_count) {
  return kHeaderBytes + position_of(id, block_count).block * kBlockBytes;
}

bool bloom_block_contains(std::span<const std::uint8_t> block, IdBytes id) {
  return block_has(block, static_cast<std::uint32_t>(base::xxh3_64(id)));
}

std::uint64_t bloom_sidecar_size(std::uint64_t block_count) {
  return kHeaderBytes + block_count * kBlockBytes + kTrailerBytes;
}

}  // namespace korvel::table
