#include "korvel/exec/path_aggregates/column_codes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvel/base/parallel_for.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;

constexpr std::size_t kGrain = 16384;
constexpr unsigned kPartitionBits = 4;  // values are placed by partitions of their hash, side by side
constexpr std::uint32_t kNone = UINT32_MAX;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// What decides a value's code: its kind and either its bits or its text.
struct Key {
  std::uint8_t kind = 0;
  std::uint64_t bits = 0;
  std::string_view text;
  bool coded = true;
  bool operator==(const Key&) const = default;
};

Key key_of(const PropertyValue& value) {
  Key key;
  key.kind = static_cast<std::uint8_t>(value.kind());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::NullValue>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          key.bits = v ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          key.bits = static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_same_v<T, double>) {
          key.bits = std::bit_cast<std::uint64_t>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          key.text = v;
        } else if constexpr (std::is_same_v<T, core::DateValue>) {
          key.bits = static_cast<std::uint64_t>(v.days_);
        } else if constexpr (std::is_same_v<T, core::DateTimeValue>) {
          key.bits = static_cast<std::uint64_t>(v.micros_);
        } else {
          key.coded = false;
        }
      },
      value.value());
  return key;
}

std::uint64_t hash_of(const Key& key) {
  return mix(std::hash<std::string_view>{}(key.text) ^ mix(key.bits + key.kind));
}

struct Cell {
  std::size_t row;
  PropertyValue* value;
};

// For every cell, the first cell of equal value (itself when it is the first): each partition of
// the hashes finds its cells' firsts in a table of its own, in cell order.
std::vector<std::uint32_t> first_equal_cells(const std::vector<Cell>& cells, const std::vector<std::uint64_t>& hashes,
                                             const std::vector<std::size_t>& partition_sizes) {
  std::vector<std::uint32_t> first(cells.size());
  constexpr std::size_t partitions = std::size_t{1} << kPartitionBits;
  base::parallel_for(partitions, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, partition_sizes[p] * 2));
      std::vector<std::uint32_t> table(slots, kNone);
      const std::size_t mask = slots - 1;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        const std::uint64_t h = hashes[k];
        if ((h >> (64 - kPartitionBits)) != p) continue;
        std::size_t i = h & mask;
        while (true) {
          const std::uint32_t at = table[i];
          if (at == kNone) {
            table[i] = static_cast<std::uint32_t>(k);
            first[k] = static_cast<std::uint32_t>(k);
            break;
          }
          if (hashes[at] == h && key_of(*cells[at].value) == key_of(*cells[k].value)) {
            first[k] = at;
            break;
          }
          i = (i + 1) & mask;
        }
      }
    }
  });
  return first;
}

}  // namespace

LabelColumn code_column(std::size_t nodes, read::ScannedPropertyColumn* scanned) {
  LabelColumn column;
  column.nodes = nodes;
  column.codes.assign(nodes, LabelColumn::kAbsent);
  std::vector<Cell> cells;
  if (scanned != nullptr) read::for_each_cell(*scanned, [&](std::size_t row, PropertyValue& value) { cells.push_back({row, &value}); });
  // The hash of every cell and the cells per partition, by ranges side by side.
  std::vector<std::uint64_t> hashes(cells.size());
  constexpr std::size_t partitions = std::size_t{1} << kPartitionBits;
  const std::size_t ranges = (cells.size() + kGrain - 1) / kGrain;
  std::vector<std::array<std::size_t, partitions>> counts(ranges);
  std::atomic<bool> coded = true;
  std::atomic<bool> integers = true;
  base::parallel_for(cells.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    std::array<std::size_t, partitions>& count = counts[begin / kGrain];
    count.fill(0);
    bool all_integers = true;
    for (std::size_t k = begin; k < end; ++k) {
      const Key key = key_of(*cells[k].value);
      if (!key.coded) {
        coded = false;
        return;
      }
      all_integers = all_integers && key.kind == static_cast<std::uint8_t>(core::PropertyKind::I64);
      hashes[k] = hash_of(key);
      ++count[hashes[k] >> (64 - kPartitionBits)];
    }
    if (!all_integers) integers = false;
  });
  if (!coded) {
    column = LabelColumn{};
    column.coded = false;
    return column;
  }
  std::vector<std::size_t> partition_sizes(partitions, 0);
  for (const auto& count : counts)
    for (std::size_t p = 0; p < partitions; ++p) partition_sizes[p] += count[p];
  const std::vector<std::uint32_t> first = first_equal_cells(cells, hashes, partition_sizes);
  std::vector<std::uint64_t>().swap(hashes);
  // Codes in the order of the values' first cells, as one pass over the cells would give them.
  std::vector<std::uint32_t> code_of(cells.size());
  std::vector<std::uint32_t> first_of_code;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (first[k] == k) {
      code_of[k] = static_cast<std::uint32_t>(first_of_code.size());
      first_of_code.push_back(static_cast<std::uint32_t>(k));
    } else {
      code_of[k] = code_of[first[k]];
    }
    column.codes[cells[k].row] = code_of[k];
  }
  // Integers alone are kept as plain integers (a column of ids then costs 8 bytes a node).
  const std::size_t distinct = first_of_code.size();
  if (integers && distinct > 0) {
    column.integers.resize(distinct);
    for (std::size_t c = 0; c < distinct; ++c)
      column.integers[c] = std::get<std::int64_t>(cells[first_of_code[c]].value->value());
  } else {
    column.values.resize(distinct);
    base::parallel_for(distinct, kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) column.values[c] = std::move(*cells[first_of_code[c]].value);
    });
  }
  // A value of its own per node, met in node order: the codes are the node numbers themselves.
  bool own = distinct == nodes;
  for (std::size_t i = 0; own && i < nodes; ++i) own = column.codes[i] == i;
  if (own) std::vector<std::uint32_t>().swap(column.codes);
  return column;
}

}  // namespace korvel::exec
