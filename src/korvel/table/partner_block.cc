/*
 * Encodes and decodes blocks of partner ids. A block is a varint count, a tag byte and a payload:
 * dense stores whole ids, while split stores bytes 0 to 7 as a varint difference from the previous
 * id and bytes 8 to 15 raw. One writer appends to a vector and sizes the split form itself; the
 * other fills a raw buffer from a size worked out beforehand. Both decoders share one routine and
 * differ only in the sink that receives the ids.
 */
#include "korvel/table/partner_block.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "korvel/table/edge_format.h"
#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

// Bytes 0 to 7 of an id read little-endian: the split form's running value.
std::uint64_t low_half_le(const core::NodeId& id) {
  // Going from byte 7 down leaves byte 0 lowest: an id starting 01 02 followed by zeros gives 513.
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | id.bytes()[i];
  return v;
}

}  // namespace

// The square root takes over from the floor of 1024 above 65536 keys; 1000000 keys give 4000.
std::uint64_t partner_split_limit(std::uint64_t distinct_keys) {
  const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(distinct_keys)));
  return std::max<std::uint64_t>(1024, 4 * root);
}

std::uint64_t split_payload_size(std::span<const core::NodeId> partners) {
  std::uint64_t size = 0;
  std::uint64_t prev = 0;
  for (const auto& id : partners) {
    const std::uint64_t v = low_half_le(id);
    // Low halves 5 then 3 cost 1 + 8 and 10 + 8 bytes, 27 in all, because the backward step wraps
    // to a ten-byte varint. That still beats 32 bytes dense.
    size += varint_len(v - prev) + 8;  // wraps modulo 2^64 by design
    prev = v;
  }
  return size;
}

std::uint8_t append_partner_block(std::vector<std::uint8_t>& out, std::span<const core::NodeId> partners,
                                  std::uint64_t split_limit) {
  const std::uint64_t n = partners.size();
  // The limit is tested first, so a longer list skips the sizing pass. A tie in size goes to
  // dense.
  const bool split = n <= split_limit && split_payload_size(partners) < kIdSize * n;
  append_varint_u64(out, n);
  if (!split) {
    out.push_back(kTagDense);
    for (const auto& id : partners) out.insert(out.end(), id.bytes().begin(), id.bytes().end());
    return kTagDense;
  }
  out.push_back(kTagSplit);
  std::uint64_t prev = 0;
  for (const auto& id : partners) {
    const std::uint64_t v = low_half_le(id);
    append_varint_u64(out, v - prev);
    out.insert(out.end(), id.bytes().begin() + 8, id.bytes().end());
    prev = v;
  }
  return kTagSplit;
}

// The 1 is the tag byte. split_size must come from split_payload_size over the same partners, or
// the result will not match the bytes written.
std::uint64_t partner_block_size(std::uint64_t n, std::uint64_t split_size, std::uint64_t split_limit) {
  return varint_len(n) + 1 + (partner_block_is_split(n, split_size, split_limit) ? split_size : kIdSize * n);
}

// Does no bounds checks: the caller provides room for the whole block and gets back the position
// just past it.
std::uint8_t* write_partner_block(std::uint8_t* out, std::span<const core::NodeId> partners,
                                  std::uint64_t split_size, std::uint64_t split_limit) {
  // Captures out by reference so that varints and raw copies advance one cursor. 300 is written as
  // AC 02, low seven bits first.
  const auto varint = [&out](std::uint64_t v) {
    while (v >= 0x80) {
      *out++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
  };
  const std::uint64_t n = partners.size();
  varint(n);
  if (!partner_block_is_split(n, split_size, split_limit)) {
    *out++ = kTagDense;
    for (const auto& id : partners) out = std::copy(id.bytes().begin(), id.bytes().end(), out);
    return out;
  }
  *out++ = kTagSplit;
  std::uint64_t prev = 0;
  for (const auto& id : partners) {
    const std::uint64_t v = low_half_le(id);
    varint(v - prev);
    out = std::copy(id.bytes().begin() + 8, id.bytes().end(), out);
    prev = v;
  }
  return out;
}

namespace {

// Decodes the block at `position`, handing its count to sink.start(n, fit) (`fit`: the most ids
// the remaining bytes can hold) and each partner to sink.put(j, id); returns the bytes consumed.
template <class Sink>
EdgeResult<std::uint64_t> decode_block(std::span<const std::uint8_t> partners, std::uint64_t position, Sink& sink) {
  KORVEL_ASSIGN_OR_RETURN(const VarintRead count, read_varint_u64(partners, position));
  const std::uint64_t n = count.value;
  const std::uint64_t size = partners.size();
  // read_varint_u64 succeeded, so position + count.length <= size.
  if (position + count.length >= size) return edge_invariant("partner block truncated: missing tag");
  const std::uint8_t tag = partners[position + count.length];
  std::uint64_t p = position + count.length + 1;
  const std::uint64_t remaining = size - p;

  if (tag == kTagDense) {
    // Dividing avoids overflow: a count of 2^60 times 16 would wrap to 0 and pass. The message
    // multiplies in 128 bits for the same reason.
    if (n > remaining / kIdSize) {
      const unsigned __int128 need = static_cast<unsigned __int128>(n) * kIdSize;
      return edge_invariant(fmt::format("dense block truncated: need {} bytes, have {}", need, remaining));
    }
    KORVEL_TRY(sink.start(n, n));
    for (std::uint64_t j = 0; j < n; ++j, p += kIdSize) sink.put(j, core::NodeId::from_bytes(partners.subspan(p).first<16>()));
    return p - position;
  }
  if (tag == kTagSplit) {
    // Each split partner takes at least 9 bytes: never reserve more than the bytes can hold.
    KORVEL_TRY(sink.start(n, remaining / 9));
    std::uint64_t running = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      KORVEL_ASSIGN_OR_RETURN(const VarintRead delta, read_varint_u64(partners, p));
      // The varint just read ended within the bytes, so the subtraction cannot drop below zero.
      if (size - p - delta.length < 8) {
        return edge_invariant(j == 0 ? std::string("split block truncated: bot64[0]")
                                     : std::string("split block truncated: bot64[j]"));
      }
      // Unsigned addition wraps just as the encoder's subtraction did, so a low half smaller than
      // its predecessor is restored exactly.
      running = j == 0 ? delta.value : running + delta.value;
      std::array<std::uint8_t, 16> bytes{};
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(running >> (8 * i));
      std::copy_n(partners.begin() + static_cast<std::ptrdiff_t>(p + delta.length), 8, bytes.begin() + 8);
      sink.put(j, core::NodeId::from_bytes(bytes));
      p += delta.length + 8;
    }
    // Counted from the block's first byte, so position plus this result is where the block ends.
    return p - position;
  }
  return edge_corrupted(fmt::format("unknown partner block tag 0x{:02x}", tag));
}

// Can ignore the index because decode_block hands over ids in order, starting from 0.
struct VectorSink {
  std::vector<core::NodeId>& out;
  EdgeResult<void> start(std::uint64_t n, std::uint64_t fit) {
    out.reserve(std::min(n, fit));
    return {};
  }
  void put(std::uint64_t, const core::NodeId& id) { out.push_back(id); }
};

// Compares the count before any id arrives, since put does not check its index. If a split block
// turns out truncated later, the ids already decoded stay in the span.
struct SpanSink {
  std::span<core::NodeId> out;
  EdgeResult<void> start(std::uint64_t n, std::uint64_t) {
    if (n != out.size())
      return edge_invariant(fmt::format("partner block holds {} partners where {} were counted", n, out.size()));
    return {};
  }
  void put(std::uint64_t j, const core::NodeId& id) { out[j] = id; }
};

}  // namespace

EdgeResult<DecodedPartnerBlock> decode_partner_block(std::span<const std::uint8_t> partners,
                                                     std::uint64_t position) {
  DecodedPartnerBlock block;
  VectorSink sink{block.partners};
  KORVEL_ASSIGN_OR_RETURN(block.consumed, decode_block(partners, position, sink));
  return block;
}

// Reads only the leading varint, which gives the span length decode_partner_block_into requires;
// the tag and payload remain unchecked until decoding.
EdgeResult<std::uint64_t> partner_block_count(std::span<const std::uint8_t> partners, std::uint64_t position) {
  KORVEL_ASSIGN_OR_RETURN(const VarintRead count, read_varint_u64(partners, position));
  return count.value;
}

EdgeResult<std::uint64_t> decode_partner_block_into(std::span<const std::uint8_t> partners, std::uint64_t position,
                                                    std::span<core::NodeId> out) {
  SpanSink sink{out};
  return decode_block(partners, position, sink);
}

}  // namespace korvel::table
