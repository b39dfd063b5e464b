// A set of byte keys numbered in the order they first came, held in one block of bytes and two
// arrays: adding a key that is already there allocates nothing, so a DISTINCT or a grouping over
// a million rows costs no allocation per row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::exec {

class KeyTable {
 public:
  // The number of `key` (0, 1, ... in the order keys first came) and whether it is new.
  std::pair<std::uint32_t, bool> insert(std::string_view key);
  std::size_t size() const { return entries_.size(); }
  std::string_view key(std::uint32_t number) const {
    const Entry& e = entries_[number];
    return std::string_view(bytes_).substr(e.offset, e.size);
  }
  // What the table holds, for the query's memory budget.
  std::uint64_t held_bytes() const {
    return bytes_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint32_t);
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t offset;
    std::uint64_t size;
  };
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  // Open addressing with linear probing: entry number + 1, 0 for an empty slot. The size is a
  // power of two, kept at most half full.
  std::vector<std::uint32_t> slots_;
  // The key found or added last: runs of one key (rows sorted by it) skip the hash.
  std::uint32_t last_ = 0xFFFFFFFFU;
};

}  // namespace korvel::exec
