/*
 * Pins the byte format of the memtable snapshot and what its reader does with objects that are not
 * a complete snapshot. One test writes a memtable of two entries, compares the stored bytes with a
 * layout spelled out by hand and reads them back. The other gives hand-made objects straight to
 * the reader, which answers with a snapshot, with nothing, or with a corrupted-artefact error.
 */
#include <gtest/gtest.h>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/storage/memtable_snapshot.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using testing::hex;
using testing::id_filled;
using testing::unhex;

TEST(MemtableSnapshot, ByteLayoutInKeyOrder) {
  Memtable m;
  // Inserted edge first: the snapshot still lists the node first.
  m.insert(MemKey::edge("T", id_filled(0xaa), id_filled(0xbb)), 9, WalOp::tombstone());
  m.insert(MemKey::node(id_filled(0x11)), 7, WalOp::upsert(base::Bytes::copy_of(std::string_view("{}"))));
  NamespaceContext ns = testing::memory_namespace();
  ASSERT_TRUE(write_memtable_snapshot(ns, m, 9).has_value());
  const base::Bytes stored = testing::read_object(ns, store::ObjectPath::from_text("acme/memtable_snapshot.bin"));
  // Integers are little-endian: format version 2 in four bytes, then covered LSN 9 and entry count
  // 2 in eight each. The node has key kind 0, id length 16, the id, LSN 7, op kind 0, payload
  // length 2 and the bytes of {}. The edge has key kind 1, type length 1 and 54 for T, two ids
  // with their lengths, LSN 9 and op kind 1, a tombstone, which carries no payload.
  const std::vector<std::uint8_t> body = unhex("02000000 0900000000000000 0200000000000000"
                                               "00000000 1000000000000000 11111111111111111111111111111111"
                                               "0700000000000000 00000000 0200000000000000 7b7d"
                                               "01000000 0100000000000000 54"
                                               "1000000000000000 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                               "1000000000000000 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                               "0900000000000000 01000000");
  // Then the XXH3-64 of every byte before it.
  base::LeWriter checksum;
  checksum.u64(base::xxh3_64(body));
  EXPECT_EQ(hex(stored), hex(body) + hex(checksum.take()));
  auto read = read_memtable_snapshot(ns);
  // The outer value says that the read succeeded, the inner one that a snapshot was there; a
  // missing object is a success with nothing inside.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->covered_lsn, 9u);
  ASSERT_EQ((*read)->entries.size(), 2u);
  EXPECT_EQ((*read)->entries[0].key, MemKey::node(id_filled(0x11)));
  EXPECT_TRUE((*read)->entries[1].op.is_tombstone());
}

TEST(MemtableSnapshot, ReadingDamagedOrForeignObjects) {
  struct Case {
    const char* name;
    std::string hex_bytes;  // empty: no object at all
    bool fails;
    bool found;
  };
  // Format version 1 has no checksum and is still read, as the last case shows. The malformed
  // entries use it so that no checksum mismatch can come first and hide the check being tested.
  const Case cases[] = {
      {"no object", "", false, false},
      {"format version 3 is ignored", "03000000 0100000000000000 0000000000000000", false, false},
      {"three bytes", "010000", true, false},
      {"version 2 without its checksum", "02000000 0100000000000000 0000000000000000", true, false},
      {"version 2 whose checksum does not match", "02000000 0100000000000000 0000000000000000 0000000000000000",
       true, false},
      {"bytes after the last entry", "01000000 0100000000000000 0000000000000000 00", true, false},
      {"a count the bytes cannot hold", "01000000 0100000000000000 ffffffffffffffff 00000000", true, false},
      {"unknown key variant",
       "01000000 0100000000000000 0100000000000000 02000000 1000000000000000"
       "00000000000000000000000000000000 0100000000000000 01000000",
       true, false},
      {"id length other than 16",
       "01000000 0100000000000000 0100000000000000 00000000 0f00000000000000"
       "000000000000000000000000000000 0100000000000000 01000000 00",
       true, false},
      {"payload longer than the object",
       "01000000 0100000000000000 0100000000000000 00000000 1000000000000000"
       "00000000000000000000000000000000 0100000000000000 00000000 ffffffffffffff7f 00",
       true, false},
      {"one tombstone", "01000000 0500000000000000 0100000000000000 00000000 1000000000000000"
       "00000000000000000000000000000000 0400000000000000 01000000", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceContext ns = testing::memory_namespace();
    if (!c.hex_bytes.empty()) {
      ASSERT_TRUE(ns.store->put(store::memtable_snapshot_path(ns.paths), base::Bytes::from_vector(unhex(c.hex_bytes)))
                      .has_value());
    }
    auto read = read_memtable_snapshot(ns);
    if (c.fails) {
      ASSERT_FALSE(read.has_value());
      // Only the prefix is compared: the key and the decoding context are the same for each
      // damaged object, while the rest depends on the damage.
      EXPECT_TRUE(read.error().display().starts_with(
          "corrupted artefact at acme/memtable_snapshot.bin: le-codec decode memtable snapshot: "))
          << read.error().display();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // A missing object and an unknown format version both end here as a successful read that found
    // nothing.
    EXPECT_EQ(read->has_value(), c.found);
  }
}

}  // namespace
}  // namespace korvel::storage
