// Dictionary codes of a column's integers and texts while it is coded: one open-addressing table of
// (hash, code) per kind, a key compared with the distinct value its code stands for, so that no
// value is kept twice and a million distinct values cost no allocation each.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"

namespace korvel::exec {

class ValueCodes {
 public:
  // `values`: the column's distinct values by code, which new values are appended to.
  explicit ValueCodes(std::vector<core::PropertyValue>& values) : values_(values) {}

  // The code of `value` (an integer `i`, or a text `text`), appended to the values when new.
  std::uint32_t of_integer(std::int64_t i, const core::PropertyValue& value);
  std::uint32_t of_text(std::string_view text, const core::PropertyValue& value);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t code = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  class Table {
   public:
    // The code of the key hashed to `hash` for which same(code) holds; else `fresh`, now placed.
    template <class Same>
    std::pair<std::uint32_t, bool> find_or_add(std::uint64_t hash, std::uint32_t fresh, const Same& same) {
      if ((count_ + 1) * 2 > slots_.size()) grow();
      for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.code == kEmpty) {
          slot = Slot{hash, fresh};
          ++count_;
          return {fresh, true};
        }
        if (slot.hash == hash && same(slot.code)) return {slot.code, false};
      }
    }

   private:
    void grow();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
  };

  std::vector<core::PropertyValue>& values_;
  Table integers_;
  Table texts_;
};

}  // namespace korvel::exec
