/*
 * Computes BLAKE3 digests incrementally, hashing 1024-byte chunks in 64-byte blocks and joining
 * their chaining values in a binary tree. update() gathers input in chunk_ and passes the value of
 * each finished chunk to push_chunk_cv(), which merges subtrees of equal size on cv_stack_. The
 * last block stays uncompressed until more input arrives, because the final compression needs
 * flags of its own. finalize() folds the stack into the root without changing the hasher.
 */
#include "korvel/base/blake3.h"

#include <algorithm>
#include <cstring>

namespace korvel::base {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the 7 rounds: round r applies the fixed permutation r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  // Round 1 starts with words 2, 6, 3 and round 2 with 3, 4, 10, since s[2][0] = s[1][2] = 3.
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}
constexpr auto kSchedule = make_schedule();

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word compression output; the chaining value is its first 8 words.
Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                         cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  for (const auto& sched : kSchedule) {
    // The first four calls mix the columns of the state seen as a 4x4 grid, the next four its
    // diagonals. Each round uses every message word once.
    g(s, 0, 4, 8, 12, m[sched[0]], m[sched[1]]);
    g(s, 1, 5, 9, 13, m[sched[2]], m[sched[3]]);
    g(s, 2, 6, 10, 14, m[sched[4]], m[sched[5]]);
    g(s, 3, 7, 11, 15, m[sched[6]], m[sched[7]]);
    g(s, 0, 5, 10, 15, m[sched[8]], m[sched[9]]);
    g(s, 1, 6, 11, 12, m[sched[10]], m[sched[11]]);
    g(s, 2, 7, 8, 13, m[sched[12]], m[sched[13]]);
    g(s, 3, 4, 9, 14, m[sched[14]], m[sched[15]]);
  }
  Words16 out;
  for (int i = 0; i < 8; ++i) {
    // The first half serves as the chaining value or, at the root, as the digest.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words8 first_eight(const Words16& w) {
  Words8 cv;
  std::memcpy(cv.data(), w.data(), sizeof cv);
  return cv;
}

Words16 load_block(const std::uint8_t* p) {
  Words16 m;
  // Words are read as little-endian whatever the host's byte order: bytes 01 02 03 04 give
  // 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 | std::uint32_t{p[4 * i + 2]} << 16 |
           std::uint32_t{p[4 * i + 3]} << 24;
  return m;
}

// What is left to compress at the end: either a chunk's last block or a parent node.
struct Output {
  Words8 input_cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first_eight(compress(input_cv, block, counter, block_len, flags)); }
  Blake3Digest root_digest() const {
    // The root is compressed with counter 0, which parents and a lone first chunk already have.
    const Words16 w = compress(input_cv, block, 0, block_len, flags | kRoot);
    Blake3Digest out;
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
    return out;
  }
};

Output parent_output(const Words8& left, const Words8& right) {
  // A parent starts from kIv, not from a child's value, and its block is exactly full: two 32-byte
  // chaining values, left child first. Swapping them would change the digest.
  Output o{kIv, {}, 0, kBlockLen, kParent};
  std::memcpy(o.block.data(), left.data(), 32);
  std::memcpy(o.block.data() + 8, right.data(), 32);
  return o;
}

}  // namespace

Blake3Hasher::Blake3Hasher() { start_chunk(0); }

void Blake3Hasher::start_chunk(std::uint64_t counter) {
  chunk_ = ChunkState{};
  chunk_.cv = kIv;
  chunk_.chunk_counter = counter;
}

// total_chunks includes the chunk being pushed and must be at least 1, or the loop would not end
// by itself. The top of the stack is the left sibling. At 4 chunks (binary 100) two merges run:
// chunk 4 joins chunk 3, then that pair joins the pair of chunks 1 and 2, leaving one entry. At 3
// chunks nothing merges and the value is pushed alone.
void Blake3Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one more subtree: merge it.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv).chaining_value();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    if (chunk_.length() == kChunkLen) {
      // A full chunk is finished only once more input arrives: the last chunk needs the root flag.
      const Output o{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, kBlockLen, kChunkEnd};
      const std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(o.chaining_value(), total);
      start_chunk(total);
    }
    // Compress whole blocks straight from the input while more bytes follow them.
    while (chunk_.block_len == 0 && chunk_.blocks_compressed < kChunkLen / kBlockLen - 1 && n > kBlockLen) {
      // The loop's strict n > kBlockLen holds back the message's last block, and its limit of 15
      // blocks holds back the chunk's sixteenth, which needs kChunkEnd. A single 1024-byte update
      // compresses 15 blocks here and buffers the remaining 64 bytes.
      const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first_eight(compress(chunk_.cv, load_block(p), chunk_.chunk_counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      p += kBlockLen;
      n -= kBlockLen;
    }
    // More input follows and the chunk is not full, so this buffered block is not the last of its
    // chunk and needs no end flag.
    if (chunk_.block_len == kBlockLen) {
      const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first_eight(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      // A short last block is hashed with zero padding, so stale bytes left here would change the
      // digest.
      chunk_.block.fill(0);
    }
    const std::size_t room_in_chunk = kChunkLen - chunk_.length();
    // A full block or chunk was dealt with above, so at least one byte fits and the outer loop
    // always advances.
    const std::size_t take = std::min({n, kBlockLen - chunk_.block_len, room_in_chunk});
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len += take;
    p += take;
    n -= take;
  }
}

Blake3Digest Blake3Hasher::finalize() const {
  // A message of up to 64 bytes, the empty one included, is a single block carrying both the start
  // and end flags.
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Output out{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter,
             static_cast<std::uint32_t>(chunk_.block_len), start | kChunkEnd};
  // The top entry is the subtree directly left of the current output, so the fold runs from the
  // top of the stack down. With 3 chunks the stack holds the pair of chunks 1 and 2, and one
  // parent joins it to chunk 3. With an empty stack the chunk itself is the root.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) out = parent_output(*it, out.chaining_value());
  return out.root_digest();
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace korvel::base
