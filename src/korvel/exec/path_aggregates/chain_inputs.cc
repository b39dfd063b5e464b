#include "korvel/exec/path_aggregates/chain_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "korvel/exec/query_limits.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/edge_pairs.h"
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

ExecResult<std::shared_ptr<const TypeEdges>> type_edges(const read::Snapshot& snapshot, const std::string& type) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) *key = fmt::format("type-edges\x1f{}\x1f{}", *key, type);
  if (auto hit = cached<TypeEdges>(snapshot, key)) return hit;
  auto pairs = read::live_edge_pairs(snapshot, type);
  if (!pairs) return std::unexpected(ExecError::from_deadline_checked_read(std::move(pairs).error()));
  auto edges = std::make_shared<TypeEdges>();
  edges->src.reserve(pairs->size());
  edges->dst.reserve(pairs->size());
  // Pairs come grouped by source, so a source is looked up once per run.
  const core::NodeId* last = nullptr;
  std::uint32_t from = kNoNode;
  for (const auto& [src, dst] : *pairs) {
    if (last == nullptr || *last != src) {
      last = &src;
      from = edges->ends.insert(src);
    }
    const std::uint32_t to = edges->ends.insert(dst);
    if (from == to) edges->self_loops.push_back(static_cast<std::uint32_t>(edges->src.size()));
    edges->src.push_back(from);
    edges->dst.push_back(to);
  }
  edges->out_degree.assign(edges->ends.size(), 0);
  edges->in_degree.assign(edges->ends.size(), 0);
  for (std::size_t i = 0; i < edges->src.size(); ++i) {
    ++edges->out_degree[edges->src[i]];
    ++edges->in_degree[edges->dst[i]];
  }
  std::shared_ptr<const TypeEdges> shared = std::move(edges);
  offer(snapshot, key, shared);
  return shared;
}

ExecResult<std::shared_ptr<const EndSpace>> end_space(const read::Snapshot& snapshot,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::shared_ptr<const TypeEdges>>& edges) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("end-space\x1f{}", *key);
    for (const std::string& t : types) *key += fmt::format("\x1f{}:{}", t.size(), t);
  }
  if (auto hit = cached<EndSpace>(snapshot, key)) return hit;
  auto space = std::make_shared<EndSpace>();
  for (const auto& type : edges) {
    const NodeIndex& ends = type->ends;
    std::vector<std::uint32_t> placed(ends.size());
    for (std::uint32_t n = 0; n < ends.size(); ++n) {
      if (n % 65536 == 0) KORVEL_TRY(check_deadline());
      placed[n] = space->index.insert(ends.id_at(n));
    }
    space->translate.push_back(std::move(placed));
  }
  std::shared_ptr<const EndSpace> shared = std::move(space);
  offer(snapshot, key, shared);
  return shared;
}

std::uint64_t LabelColumns::bytes() const {
  std::uint64_t total = ids.capacity() * sizeof(core::NodeId);
  for (const Column& c : columns) {
    total += c.codes.capacity() * sizeof(std::uint32_t) + c.values.capacity() * sizeof(PropertyValue);
    for (const PropertyValue& v : c.values)
      if (const auto* s = std::get_if<std::string>(&v.value())) total += s->capacity();
  }
  return total;
}

void LabelColumns::combination(std::size_t i, std::string& out) const {
  out.clear();
  for (const Column& c : columns) out.append(reinterpret_cast<const char*>(&c.codes[i]), sizeof(std::uint32_t));
}

core::Row LabelColumns::row(std::size_t i, const std::vector<std::string>& properties, const std::string& name) const {
  core::NodeValue node;
  node.id_ = ids[i];
  for (std::size_t p = 0; p < properties.size(); ++p) {
    const Column& c = columns[p];
    if (c.codes[i] == kAbsent) continue;
    node.properties_.insert_or_assign(properties[p], core::property_value_to_runtime(c.values[c.codes[i]]));
  }
  core::Row out;
  out.emplace(name, core::RuntimeValue::node(std::move(node)));
  return out;
}

ExecResult<std::shared_ptr<const LabelColumns>> label_columns(const read::Snapshot& snapshot, const std::string& label,
                                                              const std::vector<std::string>& properties) {
  std::optional<std::string> key = read::derived_snapshot_key(snapshot);
  if (key) {
    *key = fmt::format("label-columns\x1f{}\x1f{}:{}", *key, label.size(), label);
    for (const std::string& p : properties) *key += fmt::format("\x1f{}:{}", p.size(), p);
  }
  if (auto hit = cached<LabelColumns>(snapshot, key)) return hit;
  std::vector<std::string> projection = properties;
  std::ranges::sort(projection);
  projection.erase(std::unique(projection.begin(), projection.end()), projection.end());
  auto views = snapshot.scan_label(label, projection, {});
  if (!views) return std::unexpected(ExecError::from_deadline_checked_read(std::move(views).error()));
  auto out = std::make_shared<LabelColumns>();
  out->ids.reserve(views->size());
  for (const read::NodeView& v : *views) out->ids.push_back(v.id);
  for (const std::string& p : properties) {
    LabelColumns::Column column;
    column.codes.reserve(views->size());
    std::unordered_map<std::string, std::uint32_t> codes;
    for (const read::NodeView& v : *views) {
      auto found = v.properties.find(p);
      if (found == v.properties.end()) {
        column.codes.push_back(LabelColumns::kAbsent);
        continue;
      }
      std::optional<std::string> text = code_text(found->second);
      if (!text) {
        column = LabelColumns::Column{};
        column.coded = false;
        break;
      }
      auto [it, added] = codes.try_emplace(std::move(*text), static_cast<std::uint32_t>(column.values.size()));
      if (added) column.values.push_back(found->second);
      column.codes.push_back(it->second);
    }
    out->columns.push_back(std::move(column));
  }
  std::shared_ptr<const LabelColumns> shared = std::move(out);
  offer(snapshot, key, shared);
  return shared;
}

}  // namespace korvel::exec
