#include "korvel/exec/path_aggregates/chain_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <unordered_map>

#include "korvel/base/parallel_for.h"

#include "korvel/exec/query_limits.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/edge_pairs.h"
#include "korvel/read/label_scan_columns.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;

// The text of a value that decides a dictionary code: equal texts are the same value to every
// expression (floats by their bits, so the two zeros stay apart). None for values not coded.
std::optional<std::string> code_text(const PropertyValue& value) {
  std::string out(1, static_cast<char>(value.kind()));
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::NullValue>) {
          return out;
        } else if constexpr (std::is_same_v<T, bool>) {
          return out + (v ? '1' : '0');
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return out + std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return out + std::to_string(std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return out + v;
        } else if constexpr (std::is_same_v<T, core::DateValue>) {
          return out + std::to_string(v.days_);
        } else if constexpr (std::is_same_v<T, core::DateTimeValue>) {
          return out + std::to_string(v.micros_);
        } else {
          return std::nullopt;
        }
      },
      value.value());
}

template <class T>
std::shared_ptr<const T> cached(const read::Snapshot& snapshot, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  return snapshot.caches()->derived().get<T>(*key);
}

template <class T>
void offer(const read::Snapshot& snapshot, const std::optional<std::string>& key, const std::shared_ptr<const T>& value) {
  if (key) snapshot.caches()->derived().insert(*key, value, value->bytes());
}

// Keeps a piece that is of use only beside another one already kept (`companion` bytes), when the
// two fit the budget together, so that keeping it never pushes that other one out.
template <class T>
void offer_beside(const read::Snapshot& snapshot, const std::optional<std::string>& key,
                  const std::shared_ptr<const T>& value, std::uint64_t companion) {
  if (key && value->bytes() + companion <= snapshot.caches()->derived().budget()) offer(snapshot, key, value);
}

}  // namespace

std::uint32_t NodeIndex::insert(const core::NodeId& id) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const Key key = key_of(id);
  for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == kNoNode) {
      slots_[i] = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
      return slots_[i];
    }
    if (keys_[slots_[i]] == key) return slots_[i];
  }
}

void NodeIndex::grow() {
  const std::size_t n = std::max<std::size_t>(64, slots_.size() * 2);
  slots_.assign(n, kNoNode);
  mask_ = n - 1;
  for (std::uint32_t k = 0; k < keys_.size(); ++k) {
    std::size_t i = hash(keys_[k]) & mask_;
    while (slots_[i] != kNoNode) i = (i + 1) & mask_;
    slots_[i] = k;
  }
}

namespace {

std::optional<std::string> type_key(const read::Snapshot& snapshot, std::string_view piece, const std::string& type) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) *key = fmt::format("{}\x1f{}\x1f{}", piece, *key, type);
  return key;
}

struct BuiltType {
  std::shared_ptr<const TypeEnds> ends;
  std::shared_ptr<const TypeEdgeList> list;
};

// The degrees of the ends, from the list.
void count_degrees(TypeEnds& ends, const TypeEdgeList& list) {
  ends.ends.seal();
  ends.out_degree.assign(ends.ends.size(), 0);
  ends.in_degree.assign(ends.ends.size(), 0);
  for (std::size_t i = 0; i < list.src.size(); ++i) {
    ++ends.out_degree[list.src[i]];
    ++ends.in_degree[list.dst[i]];
  }
}

// The same as build_type below, straight from the one table that holds the type's edges: no list
// of pairs in between, and over known ends the table's keys are read in parts side by side. None
// when the entries do not ascend or do not decode (live_edge_pairs decides then).
std::optional<BuiltType> build_from_table(const table::EdgeSstReader& reader, const TypeEnds* known) {
  auto sections = reader.entry_sections();
  if (!sections) return std::nullopt;
  const std::uint64_t keys = reader.key_count();
  auto list = std::make_shared<TypeEdgeList>();
  list->src.resize(reader.edge_count());
  list->dst.resize(reader.edge_count());
  using Pair = std::pair<core::NodeId, core::NodeId>;
  BuiltType out;
  if (known != nullptr) {
    // Lookups only: parts of the keys side by side, each checking that its edges ascend; the
    // parts' first and last edges are checked across parts after.
    constexpr std::uint64_t kKeysPerPart = 4096;
    const std::size_t parts = static_cast<std::size_t>((keys + kKeysPerPart - 1) / kKeysPerPart);
    std::vector<std::uint8_t> good(parts, 0);
    std::vector<std::pair<Pair, Pair>> bounds(parts);
    base::parallel_for(parts, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t part = begin; part < end; ++part) {
        const std::uint64_t first = part * kKeysPerPart, last = std::min(keys, first + kKeysPerPart);
        std::uint64_t e = reader.first_edge(first);
        bool ok = true;
        std::optional<Pair> previous;
        std::uint32_t from = kNoNode;
        auto walked = reader.for_each_entry_in(*sections, first, last, [&](const table::EdgeSstEntry& r) {
          if (!previous || previous->first != r.key) from = known->ends.find(r.key);
          const Pair pair(r.key, r.partner);
          if (!previous) {
            bounds[part].first = pair;
          } else if (!(*previous < pair)) {
            ok = false;
          }
          previous = pair;
          const std::uint32_t to = known->ends.find(r.partner);
          if (from == kNoNode || to == kNoNode) ok = false;
          list->src[e] = from;
          list->dst[e] = to;
          ++e;
        });
        if (!walked || !ok) continue;
        if (previous) bounds[part].second = *previous;
        good[part] = previous ? 1 : 2;  // 2: a part without edges
      }
    });
    const Pair* last = nullptr;
    for (std::size_t part = 0; part < parts; ++part) {
      if (good[part] == 0) return std::nullopt;
      if (good[part] == 2) continue;
      if (last != nullptr && !(*last < bounds[part].first)) return std::nullopt;
      last = &bounds[part].second;
    }
    out.list = std::move(list);
    return out;
  }
  auto ends = std::make_shared<TypeEnds>();
  bool ok = true;
  std::optional<Pair> previous;
  std::uint32_t from = kNoNode;
  std::uint64_t e = 0;
  auto walked = reader.for_each_entry_in(*sections, 0, keys, [&](const table::EdgeSstEntry& r) {
    if (!previous || previous->first != r.key) from = ends->ends.insert(r.key);
    const Pair pair(r.key, r.partner);
    if (previous && !(*previous < pair)) ok = false;
    previous = pair;
    const std::uint32_t to = ends->ends.insert(r.partner);
    if (from == to) ends->self_loops.push_back(from);
    list->src[e] = from;
    list->dst[e] = to;
    ++e;
  });
  if (!walked || !ok) return std::nullopt;
  count_degrees(*ends, *list);
  out.ends = std::move(ends);
  out.list = std::move(list);
  return out;
}

// The list over `known` ends when given, else both pieces afresh. Ends are placed in the order the
// pairs first name them, so a fresh build of one snapshot always gives the same positions.
ExecResult<BuiltType> build_type(const read::Snapshot& snapshot, const std::string& type, const TypeEnds* known) {
  auto sole = read::sole_edge_table(snapshot, type);
  if (!sole) return std::unexpected(ExecError::from_deadline_checked_read(std::move(sole).error()));
  if (*sole) {
    if (std::optional<BuiltType> built = build_from_table(**sole, known)) return std::move(*built);
  }
  KORVEL_TRY(check_deadline());
  auto pairs = read::live_edge_pairs(snapshot, type);
  if (!pairs) return std::unexpected(ExecError::from_deadline_checked_read(std::move(pairs).error()));
  KORVEL_TRY(check_deadline());
  auto list = std::make_shared<TypeEdgeList>();
  list->src.resize(pairs->size());
  list->dst.resize(pairs->size());
  BuiltType out;
  if (known != nullptr) {
    // Lookups only: ranges of pairs side by side.
    std::atomic<bool> missing{false};
    base::parallel_for(pairs->size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
      const core::NodeId* last = nullptr;
      std::uint32_t from = kNoNode;
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [src, dst] = (*pairs)[i];
        if (last == nullptr || *last != src) {
          last = &src;
          from = known->ends.find(src);
        }
        const std::uint32_t to = known->ends.find(dst);
        if (from == kNoNode || to == kNoNode) missing.store(true, std::memory_order_relaxed);
        list->src[i] = from;
        list->dst[i] = to;
      }
    });
    if (!missing) {
      out.list = std::move(list);
      return out;
    }
  }
  auto ends = std::make_shared<TypeEnds>();
  // Pairs come grouped by source, so a source is looked up once per run.
  const core::NodeId* last = nullptr;
  std::uint32_t from = kNoNode;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    if (i % 65536 == 0) KORVEL_TRY(check_deadline());
    const auto& [src, dst] = (*pairs)[i];
    if (last == nullptr || *last != src) {
      last = &src;
      from = ends->ends.insert(src);
    }
    const std::uint32_t to = ends->ends.insert(dst);
    if (from == to) ends->self_loops.push_back(from);
    list->src[i] = from;
    list->dst[i] = to;
  }
  count_degrees(*ends, *list);
  out.ends = std::move(ends);
  out.list = std::move(list);
  return out;
}

}  // namespace

ExecResult<std::shared_ptr<const TypeEnds>> type_ends(const read::Snapshot& snapshot, const std::string& type,
                                                      std::shared_ptr<const TypeEdgeList>* list) {
  const std::optional<std::string> key = type_key(snapshot, "type-ends", type);
  if (auto hit = cached<TypeEnds>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, build_type(snapshot, type, nullptr));
  offer(snapshot, key, built.ends);
  // The list came along: kept for the queries that walk the edges, when it fits beside the ends.
  offer_beside(snapshot, type_key(snapshot, "type-edge-list", type), built.list, built.ends->bytes());
  if (list != nullptr) *list = built.list;
  return built.ends;
}

ExecResult<std::shared_ptr<const TypeEdgeList>> type_edge_list(const read::Snapshot& snapshot, const std::string& type,
                                                               const TypeEnds& ends) {
  const std::optional<std::string> key = type_key(snapshot, "type-edge-list", type);
  if (auto hit = cached<TypeEdgeList>(snapshot, key)) return hit;
  KORVEL_ASSIGN_OR_RETURN(BuiltType built, build_type(snapshot, type, &ends));
  if (built.ends != nullptr) {
    // Never so for ends of one snapshot: its edges name the same nodes in every read.
    return std::unexpected(ExecError::runtime("the ends of an edge type differ between two reads of one snapshot"));
  }
  offer_beside(snapshot, key, built.list, ends.bytes());
  return built.list;
}

ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEnds>>& ends) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("end-space\x1f{}", *key);
    for (const std::string& t : types) *key += fmt::format("\x1f{}:{}", t.size(), t);
  }
  if (auto hit = cached<EndSpace>(snapshot, key)) return hit;
  auto space = std::make_shared<EndSpace>();
  for (const auto& type : ends) {
    const NodeIndex& index = type->ends;
    std::vector<std::uint32_t> placed(index.size());
    for (std::uint32_t n = 0; n < index.size(); ++n) {
      if (n % 65536 == 0) KORVEL_TRY(check_deadline());
      placed[n] = space->index.insert(index.id_at(n));
    }
    space->translate.push_back(std::move(placed));
  }
  space->index.seal();
  std::shared_ptr<const EndSpace> shared = std::move(space);
  offer(snapshot, key, shared);
  return shared;
}

std::uint64_t LabelColumn::bytes() const {
  std::uint64_t total = codes.capacity() * sizeof(std::uint32_t) + integers.capacity() * sizeof(std::int64_t) +
                        values.capacity() * sizeof(PropertyValue);
  for (const PropertyValue& v : values)
    if (const auto* s = std::get_if<std::string>(&v.value())) total += s->capacity();
  return total;
}

std::uint64_t LabelColumns::bytes() const {
  std::uint64_t total = node_ids->bytes();
  for (const auto& c : parts) total += c->bytes();
  return total;
}

void LabelColumns::combination(std::size_t i, std::string& out) const {
  out.clear();
  for (const auto& c : parts) out.append(reinterpret_cast<const char*>(&c->codes[i]), sizeof(std::uint32_t));
}

core::Row LabelColumns::row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const {
  core::NodeValue node;
  node.id_ = ids()[i];
  for (std::size_t p = 0; p < properties.size(); ++p) {
    const LabelColumn& c = *parts[p];
    if (c.codes[i] == kAbsent) continue;
    node.properties_.insert_or_assign(properties[p], core::property_value_to_runtime(c.value(c.codes[i])));
  }
  core::Row out;
  out.emplace(name, core::RuntimeValue::node(std::move(node)));
  return out;
}

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The codes of one scanned column over `nodes` rows (none for an absent column).
LabelColumn code_column(std::size_t nodes, const read::ScannedPropertyColumn* scanned) {
  LabelColumn column;
  column.codes.assign(nodes, LabelColumn::kAbsent);
  std::unordered_map<std::string, std::uint32_t> codes;
  // Integers are coded by their value and texts by their bytes: their code texts never meet
  // another kind's, which starts with another kind letter.
  std::unordered_map<std::int64_t, std::uint32_t> integer_codes;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> text_codes;
  bool coded = true;
  if (scanned != nullptr) {
    read::for_each_cell(*scanned, [&](std::size_t row, const PropertyValue& value) {
      if (!coded) return;
      if (const auto* i = std::get_if<std::int64_t>(&value.value())) {
        auto [it, added] = integer_codes.try_emplace(*i, static_cast<std::uint32_t>(column.values.size()));
        if (added) column.values.push_back(value);
        column.codes[row] = it->second;
        return;
      }
      if (const auto* text = std::get_if<std::string>(&value.value())) {
        auto it = text_codes.find(std::string_view(*text));
        if (it == text_codes.end()) {
          it = text_codes.emplace(*text, static_cast<std::uint32_t>(column.values.size())).first;
          column.values.push_back(value);
        }
        column.codes[row] = it->second;
        return;
      }
      std::optional<std::string> text = code_text(value);
      if (!text) {
        coded = false;
        return;
      }
      auto [it, added] = codes.try_emplace(std::move(*text), static_cast<std::uint32_t>(column.values.size()));
      if (added) column.values.push_back(value);
      column.codes[row] = it->second;
    });
  }
  if (!coded) {
    column = LabelColumn{};
    column.coded = false;
    return column;
  }
  const bool integers = !column.values.empty() && std::ranges::all_of(column.values, [](const PropertyValue& v) {
    return std::holds_alternative<std::int64_t>(v.value());
  });
  if (integers) {
    column.integers.reserve(column.values.size());
    for (const PropertyValue& v : column.values) column.integers.push_back(std::get<std::int64_t>(v.value()));
    std::vector<PropertyValue>().swap(column.values);
  }
  return column;
}

}  // namespace

void touch_type_ends(const read::Snapshot& snapshot, const std::vector<std::string>& types) {
  for (const std::string& type : types) cached<TypeEnds>(snapshot, type_key(snapshot, "type-ends", type));
}

ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties,
                                                              const std::function<void()>& after_scan) {
  std::optional<std::string> base = read::derived_snapshot_key(snapshot);
  auto key_of = [&](std::string_view piece, const std::string* property) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    std::string key = fmt::format("{}\x1f{}\x1f{}:{}", piece, *base, label.size(), label);
    if (property != nullptr) key += fmt::format("\x1f{}:{}", property->size(), *property);
    return key;
  };
  auto out = std::make_shared<LabelColumns>();
  out->node_ids = cached<LabelIds>(snapshot, key_of("label-ids", nullptr));
  out->parts.resize(properties.size());
  std::vector<std::string> missing;
  for (std::size_t p = 0; p < properties.size(); ++p) {
    out->parts[p] = cached<LabelColumn>(snapshot, key_of("label-column", &properties[p]));
    if (!out->parts[p]) missing.push_back(properties[p]);
  }
  if (out->node_ids && missing.empty()) return std::shared_ptr<const LabelColumns>(std::move(out));
  // One scan reads whatever is missing; the label's nodes are the same in every scan of a snapshot.
  std::ranges::sort(missing);
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  read::LabelScanColumnsOptions options;
  options.properties = missing;
  auto scanned = read::scan_label_columns(snapshot, label, options);
  if (!scanned) return std::unexpected(ExecError::from_deadline_checked_read(std::move(scanned).error()));
  if (after_scan) after_scan();
  const std::size_t nodes = scanned->nodes.size();
  if (!out->node_ids) {
    auto ids = std::make_shared<LabelIds>();
    ids->ids.reserve(nodes);
    for (const read::ScannedNode& v : scanned->nodes) ids->ids.push_back(v.id);
    std::shared_ptr<const LabelIds> shared = std::move(ids);
    offer(snapshot, key_of("label-ids", nullptr), shared);
    out->node_ids = std::move(shared);
  } else if (out->node_ids->ids.size() != nodes) {
    return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
  }
  for (const std::string& p : missing) {
    auto scanned_column = std::ranges::find(scanned->properties, p, &read::ScannedPropertyColumn::name);
    std::shared_ptr<const LabelColumn> column = std::make_shared<LabelColumn>(
        code_column(nodes, scanned_column == scanned->properties.end() ? nullptr : &*scanned_column));
    offer_beside(snapshot, key_of("label-column", &p), column, out->node_ids->bytes());
    for (std::size_t q = 0; q < properties.size(); ++q)
      if (properties[q] == p) out->parts[q] = column;
  }
  return std::shared_ptr<const LabelColumns>(std::move(out));
}

}  // namespace korvel::exec
