#include "korvel/storage/mem_map.h"

#include <array>
#include <string_view>

#include "korvel/base/parallel_for.h"
#include "korvel/base/parallel_sort.h"
#include "korvel/core/write_records.h"

namespace korvel::storage {
namespace {

struct IncomingSortKey {
  std::array<std::uint64_t, 5> parts{};  // type rank, destination, source
  std::size_t position = 0;
  friend auto operator<=>(const IncomingSortKey&, const IncomingSortKey&) = default;
};

}  // namespace

void MemMap::add_incoming(std::vector<IncomingKey> keys) {
  // Sorted by plain numbers that order like the keys: the edge type by its rank among the types
  // present, the ids as big-endian halves. The position only makes the order total.
  std::vector<std::string_view> types;
  for (const IncomingKey& k : keys)
    if (types.empty() || types.back() != k.edge_type) types.push_back(k.edge_type);
  std::ranges::sort(types);
  const auto [last, end] = std::ranges::unique(types);
  types.erase(last, end);

  std::vector<IncomingSortKey> order(keys.size());
  base::parallel_for(keys.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const IncomingKey& k = keys[i];
      const auto rank = static_cast<std::uint64_t>(std::ranges::lower_bound(types, k.edge_type) - types.begin());
      order[i] = IncomingSortKey{{rank, MemKey::big_endian_half(k.dst, 0), MemKey::big_endian_half(k.dst, 8),
                          MemKey::big_endian_half(k.src, 0), MemKey::big_endian_half(k.src, 8)},
                         i};
    }
  });
  base::parallel_sort(order);
  incoming_.insert_sorted(
      order.size(), [&](std::size_t i) -> const IncomingKey& { return keys[order[i].position]; },
      [&](std::size_t i) { return std::pair<IncomingKey, Present>(std::move(keys[order[i].position]), Present{}); },
      [](const IncomingKey&, const Present&) {});
}

void labelled_keys(const MemKey& key, const WalOp& op, std::vector<LabelledKey>& out) {
  const MemKey::Node* node = key.as_node();
  const base::Bytes* payload = op.payload();
  if (!node || !payload) return;
  const std::optional<std::vector<std::uint32_t>> labels = core::node_record_label_ids(payload->view());
  if (!labels) {
    out.push_back({kUnreadableLabels, node->id});
    return;
  }
  for (std::uint32_t label : *labels) out.push_back({label, node->id});
}

void MemMap::add_labelled(std::vector<LabelledKey> keys) {
  std::sort(keys.begin(), keys.end());
  labelled_.insert_sorted(
      keys.size(), [&](std::size_t i) -> const LabelledKey& { return keys[i]; },
      [&](std::size_t i) { return std::pair<LabelledKey, Present>(keys[i], Present{}); },
      [](const LabelledKey&, const Present&) {});
}

}  // namespace korvel::storage
