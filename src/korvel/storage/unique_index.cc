/*
 * Maps keys to the nodes that hold them, and nodes back to their keys, for each indexed label and
 * property list. The reverse map lets a node be taken out without knowing its old values.
 * UniqueIndex keeps these maps by name behind one mutex, and its lookups tell a missing index from
 * a free key, so a prober knows when it has to build one.
 */
#include "korvel/storage/unique_index.h"

#include <algorithm>
#include <utility>

#include "korvel/base/hash.h"

namespace korvel::storage {

std::size_t UniqueIndexNameHash::operator()(const UniqueIndexName& name) const {
  std::uint64_t h = base::xxh3_64(std::string_view(name.label));
  // Multiplying before each XOR makes the position of a name count, in line with equality, which
  // compares the lists in order.
  for (const auto& p : name.properties) h = (h * 0x100000001b3ULL) ^ base::xxh3_64(std::string_view(p));
  return static_cast<std::size_t>(h);
}

// Does not take the node out of a list it is already in under another key. Callers that re-key a
// node must call remove() first, as apply_node() does.
void UniqueKeyIndex::insert(const core::NodeId& node, UniqueKey key) {
  auto& list = owners_[key];
  if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
  // The key is moved last because the lookup above still needs it.
  key_of_.insert_or_assign(node, std::move(key));
}

void UniqueKeyIndex::remove(const core::NodeId& node) {
  auto reverse = key_of_.find(node);
  if (reverse == key_of_.end()) return;
  // The forward list is found through the reverse entry, so this must come before that entry is
  // erased.
  auto forward = owners_.find(reverse->second);
  key_of_.erase(reverse);
  if (forward == owners_.end()) return;
  auto& list = forward->second;
  list.erase(std::remove(list.begin(), list.end(), node), list.end());
  if (list.empty()) owners_.erase(forward);
}

// An empty `exclude` equals no owner. With owners A and B, excluding A gives B, and excluding
// nothing gives A.
std::optional<core::NodeId> UniqueKeyIndex::first_owner(const UniqueKey& key,
                                                        const std::optional<core::NodeId>& exclude) const {
  for (const auto& owner : owners(key))
    if (owner != exclude) return owner;
  return std::nullopt;
}

// The span views the stored list and goes stale once that list changes.
std::span<const core::NodeId> UniqueKeyIndex::owners(const UniqueKey& key) const {
  auto it = owners_.find(key);
  if (it == owners_.end()) return {};
  return it->second;
}

OwnerLookup UniqueIndex::find_owner(const UniqueIndexName& name, const UniqueKey& key,
                                    const std::optional<core::NodeId>& exclude) const {
  std::lock_guard lock(mu_);
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return OwnerLookup::no_index();
  if (auto owner = it->second.first_owner(key, exclude)) return OwnerLookup::held(*owner);
  return OwnerLookup::free();
}

void UniqueIndex::apply_node(const core::NodeId& node, std::span<const std::string> labels,
                             const core::PropertyMap& properties) {
  std::lock_guard lock(mu_);
  for (auto& [name, index] : indexes_) {
    // Removal comes before the label test, so a node that lost the label or its key also leaves
    // the index.
    index.remove(node);
    if (std::find(labels.begin(), labels.end(), name.label) == labels.end()) continue;
    if (auto key = unique_key_of_node(name.properties, properties)) index.insert(node, std::move(*key));
  }
}

void UniqueIndex::remove_node(const core::NodeId& node) {
  std::lock_guard lock(mu_);
  for (auto& entry : indexes_) entry.second.remove(node);
}

void UniqueIndex::clear() {
  std::lock_guard lock(mu_);
  indexes_.clear();
}

void UniqueIndex::install(UniqueIndexName name, UniqueKeyIndex index) {
  std::lock_guard lock(mu_);
  indexes_.insert_or_assign(std::move(name), std::move(index));
}

bool UniqueIndex::has_index(const UniqueIndexName& name) const {
  std::lock_guard lock(mu_);
  return indexes_.contains(name);
}

std::size_t UniqueIndex::index_count() const {
  std::lock_guard lock(mu_);
  return indexes_.size();
}

std::vector<core::NodeId> UniqueIndex::owners(const UniqueIndexName& name, const UniqueKey& key) const {
  std::lock_guard lock(mu_);
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return {};
  auto list = it->second.owners(key);
  // Copied while the lock is held, since the span must not outlive it.
  return {list.begin(), list.end()};
}

}  // namespace korvel::storage
