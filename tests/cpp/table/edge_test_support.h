// Helpers shared by the edge table tests: ids, records, and tools that rewrite written files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/core/node_id.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_table_writer.h"

namespace korvel::table::testing {

// The id whose 16 bytes are `hi` then `lo`, both big-endian: ids order like (hi, lo).
inline core::NodeId id_of(std::uint64_t hi, std::uint64_t lo = 0) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return core::NodeId::from_bytes(b);
}

inline EdgeSstRecord rec(core::NodeId key, core::NodeId partner, std::uint64_t lsn, bool tombstone = false) {
  EdgeSstRecord r;
  r.key_id = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  return r;
}

inline std::vector<std::uint8_t> write_or_die(const std::vector<EdgeSstRecord>& records,
                                              const std::optional<core::EdgeTypeDef>& decl = std::nullopt,
                                              EdgeDirection dir = EdgeDirection::Forward) {
  auto r = write_edge_sst("knows", decl, records, dir);
  if (!r) throw std::runtime_error(r.error().display());
  return r->bytes.to_vector();
}

inline std::uint64_t get_le(const std::vector<std::uint8_t>& f, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{f[at + i]} << (8 * i);
  return v;
}
inline void put_le(std::vector<std::uint8_t>& f, std::size_t at, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where the parts of a well-formed file are.
struct FileMap {
  std::size_t footer_start = 0;
  std::size_t tail = 0;  // start of the fixed tail
  std::vector<std::size_t> entry_at;  // start of each section table entry
  std::vector<SectionEntry> entries;
};

// Reads the footer of a file without trusting it; nothing when it is not laid out as written.
inline std::optional<FileMap> map_file(const std::vector<std::uint8_t>& f) {
  const std::size_t n = f.size();
  if (n < kEdgeHeaderSize + kEdgeTailSize + kEdgeTrailerSize) return std::nullopt;
  FileMap m;
  const std::uint64_t footer_len = get_le(f, n - 12, 4);
  if (footer_len > n || footer_len < kEdgeTailSize + kEdgeTrailerSize) return std::nullopt;
  m.footer_start = n - footer_len;
  m.tail = n - kEdgeTrailerSize - kEdgeTailSize;
  const std::uint64_t count = get_le(f, m.tail, 4);
  std::size_t cursor = m.footer_start;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cursor + kSectionEntryFixedSize > m.tail) return std::nullopt;
    SectionEntry e;
    e.kind = static_cast<std::uint16_t>(get_le(f, cursor, 2));
    e.offset = get_le(f, cursor + 2, 8);
    e.length = get_le(f, cursor + 10, 8);
    e.codec = f[cursor + 18];
    e.hash = get_le(f, cursor + 20, 8);
    const std::size_t name_len = f[cursor + 28];
    if (cursor + kSectionEntryFixedSize + name_len > m.tail) return std::nullopt;
    e.name.assign(f.begin() + cursor + 29, f.begin() + cursor + 29 + name_len);
    m.entry_at.push_back(cursor);
    m.entries.push_back(e);
    cursor += kSectionEntryFixedSize + name_len;
  }
  return m;
}

// Recomputes the footer hash, and with `sections` also every section hash whose range lies in the
// file, so that a change reaches the checks behind the hashes.
inline void reseal(std::vector<std::uint8_t>& f, bool sections = false) {
  const std::size_t n = f.size();
  if (n < 20) return;
  const std::uint64_t footer_len = get_le(f, n - 12, 4);
  if (footer_len > n || footer_len < 20) return;
  const std::size_t footer_start = n - footer_len;
  if (sections) {
    if (auto m = map_file(f)) {
      for (std::size_t i = 0; i < m->entries.size(); ++i) {
        const SectionEntry& e = m->entries[i];
        if (e.offset > n || e.length > n - e.offset) continue;
        put_le(f, m->entry_at[i] + 20, 8, base::xxh3_64(std::span(f).subspan(e.offset, e.length)));
      }
    }
  }
  put_le(f, n - 20, 8, base::xxh3_64(std::span(f).subspan(footer_start, footer_len - 20)));
}

// A section for a hand-built file.
struct RawSection {
  RawSection(std::uint16_t k, std::vector<std::uint8_t> b, std::string n = "", std::uint8_t c = kCodecRaw)
      : kind(k), bytes(std::move(b)), name(std::move(n)), codec(c) {}
  std::uint16_t kind;
  std::vector<std::uint8_t> bytes;
  std::string name;
  std::uint8_t codec;
};

struct RawTail {
  std::uint64_t key_count = 0;
  std::uint64_t edge_count = 0;
  std::uint8_t offsets_bits = 24;
  core::NodeId min_key;
  core::NodeId max_key;
};

// The footer's section entries, in the table's own layout.
inline void write_entries(base::LeWriter& w, const std::vector<SectionEntry>& entries) {
  for (const SectionEntry& e : entries) {
    w.u16(e.kind);
    w.u64(e.offset);
    w.u64(e.length);
    w.u8(e.codec);
    w.u8(0);
    w.u64(e.hash);
    w.u8(static_cast<std::uint8_t>(e.name.size()));
    w.bytes(e.name);
  }
}

// Frames `sections` as an edge table file: header, the sections in order, entries, tail, trailer.
inline std::vector<std::uint8_t> assemble(const std::vector<RawSection>& sections, const RawTail& tail,
                                          std::uint32_t flags = 0) {
  base::LeWriter w;
  w.bytes(kEdgeHeaderMagic);
  w.u8(1);
  w.u8(0);
  w.u16(64);
  w.u32(flags);
  for (int i = 0; i < 48; ++i) w.u8(0);
  std::vector<SectionEntry> entries;
  for (const RawSection& s : sections) {
    entries.push_back({s.kind, w.size(), s.bytes.size(), s.codec, base::xxh3_64(s.bytes), s.name});
    w.bytes(s.bytes);
  }
  const std::size_t footer_start = w.size();
  write_entries(w, entries);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  w.u64(tail.key_count);
  w.u64(tail.edge_count);
  w.u8(tail.offsets_bits);
  w.bytes(tail.min_key.bytes());
  w.bytes(tail.max_key.bytes());
  for (int i = 0; i < 4; ++i) w.u64(0);
  w.u64(0);  // footer hash, sealed below
  w.u32(static_cast<std::uint32_t>(w.size() + 12 - footer_start));
  w.bytes(kEdgeTrailerMagic);
  std::vector<std::uint8_t> f = w.take();
  reseal(f);
  return f;
}

// The same table as written before chunk hashes (format minor 0): the chunk hashes section, the
// last before the footer, taken out and the footer written again.
inline std::vector<std::uint8_t> without_chunk_hashes(const std::vector<std::uint8_t>& f) {
  const FileMap m = *map_file(f);
  std::vector<SectionEntry> entries;
  std::size_t body_end = m.footer_start;
  for (const SectionEntry& e : m.entries) {
    if (e.kind == kSectionChunkHashes)
      body_end = e.offset;
    else
      entries.push_back(e);
  }
  base::LeWriter w;
  w.bytes(std::span(f).first(body_end));
  const std::size_t footer_start = w.size();
  write_entries(w, entries);
  std::vector<std::uint8_t> tail(f.begin() + m.tail, f.begin() + m.tail + kEdgeTailSize);
  put_le(tail, 0, 4, entries.size());
  w.bytes(tail);
  w.u64(0);  // footer hash, sealed below
  w.u32(static_cast<std::uint32_t>(w.size() + 12 - footer_start));
  w.bytes(kEdgeTrailerMagic);
  std::vector<std::uint8_t> out = w.take();
  out[9] = 0;  // format minor
  reseal(out);
  return out;
}

}  // namespace korvel::table::testing
