/*
 * Keeps entries in one list ordered by use, with an index from key to list position and running
 * sums of the weight held by all entries and by the spare ones. The list, index and sums must
 * change together under the lock, because the decisions about room rest on the sums alone. An
 * entry's weight includes the length of its key.
 */
#include "korvel/read/derived_cache.h"

#include "korvel/read/general_only.h"

namespace korvel::read {

std::shared_ptr<const void> DerivedCache::get_erased(const std::string& key, bool touch) {
  // A query on the general operators only builds what it needs from storage.
  if (general_only()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  // A peek is no use of the entry: it counts neither as a hit nor as a miss.
  if (it == index_.end()) {
    if (touch) ++misses_;
    return nullptr;
  }
  if (!touch) return it->second->value;
  ++hits_;
  // Reading a spare entry makes it an ordinary one: its weight leaves the spare sum, so later
  // offers no longer evict it to make room.
  if (it->second->spare) {
    it->second->spare = false;
    spare_usage_ -= it->second->weight;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

// The caller must hold the lock. The index is cleared first because the key used for that lives in
// the list node.
void DerivedCache::remove(std::list<Entry>::iterator it) {
  usage_ -= it->weight;
  if (it->spare) spare_usage_ -= it->weight;
  index_.erase(it->key);
  lru_.erase(it);
}

void DerivedCache::insert(std::string key, std::shared_ptr<const void> value, std::uint64_t weight) {
  if (general_only()) return;
  weight += key.size();
  std::lock_guard lock(mu_);
  // The old entry goes before the weight check, so a value too heavy to keep still drops the one
  // it was meant to replace.
  if (auto it = index_.find(key); it != index_.end()) remove(it->second);
  if (weight > budget_) return;
  while (!lru_.empty() && usage_ + weight > budget_) remove(std::prev(lru_.end()));
  lru_.push_front(Entry{std::move(key), std::move(value), weight});
  index_.emplace(lru_.front().key, lru_.begin());
  usage_ += weight;
}

bool DerivedCache::offer(std::string key, std::shared_ptr<const void> value, std::uint64_t weight) {
  return offer_at(std::move(key), std::move(value), weight, false);
}

bool DerivedCache::keep_spare(std::string key, std::shared_ptr<const void> value, std::uint64_t weight) {
  return offer_at(std::move(key), std::move(value), weight, true);
}

bool DerivedCache::offer_at(std::string key, std::shared_ptr<const void> value, std::uint64_t weight, bool last) {
  if (general_only()) return false;
  weight += key.size();
  std::lock_guard lock(mu_);
  // A spare value fits beside everything held; another one may push out spare entries.
  std::uint64_t held = last ? usage_ : usage_ - spare_usage_;
  auto same = index_.find(key);
  // A replaced entry's weight is taken off unless it already left with the spare sum. With a
  // budget of 100 and 90 in use, 30 of it spare, an offer under a new key starts from 60 and fits
  // up to 40, while a spare value fits only up to 10.
  if (same != index_.end() && (last || !same->second->spare)) held -= same->second->weight;
  if (held + weight > budget_) return false;
  if (same != index_.end()) remove(same->second);
  // Walks from the least recently used end, removing spare entries until the value fits; the check
  // above ensures that they suffice. The iterator steps past the victim before it is removed, so
  // it stays valid.
  for (auto it = lru_.end(); usage_ + weight > budget_ && it != lru_.begin();) {
    --it;
    if (!it->spare) continue;
    auto victim = it++;
    remove(victim);
  }
  auto at = lru_.insert(last ? lru_.end() : lru_.begin(), Entry{std::move(key), std::move(value), weight, last});
  index_.emplace(at->key, at);
  usage_ += weight;
  if (last) spare_usage_ += weight;
  return true;
}

void DerivedCache::erase_prefix(const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->key.starts_with(prefix)) remove(it);
    it = next;
  }
}

// The callback runs with the lock held, so it must not call a method of this cache that takes the
// lock.
void DerivedCache::erase_if(const std::function<bool(std::string_view key)>& doomed) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (doomed(it->key)) remove(it);
    it = next;
  }
}

std::uint64_t DerivedCache::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}
std::size_t DerivedCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}
std::uint64_t DerivedCache::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}
std::uint64_t DerivedCache::misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

}  // namespace korvel::read
