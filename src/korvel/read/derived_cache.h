// Structures derived from table objects (vector matrices, term indexes, graph projections), kept
// within a byte budget. One lock guards the whole cache: entries are few and large, built rarely
// and looked up once per call, so sharding would only cut the largest entry that fits. Keys carry
// the store identity and the object paths the entry was derived from; an entry heavier than the
// whole budget is not kept, and the least recently used entries go first when the budget is full.
// A query on the general operators only (general_only.h) finds nothing in it and keeps nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::read {

class DerivedCache {
 public:
  // A budget of 0 is taken as 1.
  explicit DerivedCache(std::uint64_t budget) : budget_(budget == 0 ? 1 : budget) {}
  DerivedCache(const DerivedCache&) = delete;
  DerivedCache& operator=(const DerivedCache&) = delete;

  template <class T>
  std::shared_ptr<const T> get(const std::string& key) {
    return std::static_pointer_cast<const T>(get_erased(key, true));
  }
  // The same without marking the entry as recently used (nor counting a hit or a miss): for
  // entries kept by keep_spare, which should stay the first to go however often they are read.
  template <class T>
  std::shared_ptr<const T> peek(const std::string& key) {
    return std::static_pointer_cast<const T>(get_erased(key, false));
  }
  // Replaces an entry of the same key; the value is not kept when `weight` is above the budget.
  void insert(std::string key, std::shared_ptr<const void> value, std::uint64_t weight);
  // Keeps the value only when it fits beside every entry held now but the spare ones (which go,
  // least recently used first, as far as room is needed): for what merely speeds a call up and
  // must not push out the entries that same call relies on. An entry of the same key is replaced.
  // Answers whether the value was kept.
  bool offer(std::string key, std::shared_ptr<const void> value, std::uint64_t weight);
  // Keeps a spare value: only where it fits beside every entry held now, placed as the least
  // recently used, and the first an offer pushes out. For what only serves to build other entries
  // again, so that those never make way for it. Once read with get it is an entry like any other.
  bool keep_spare(std::string key, std::shared_ptr<const void> value, std::uint64_t weight);
  // Drops every entry whose key starts with `prefix`.
  void erase_prefix(const std::string& prefix);
  // Drops every entry whose key `doomed` answers true for.
  void erase_if(const std::function<bool(std::string_view key)>& doomed);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t usage() const;
  std::size_t size() const;
  std::uint64_t hits() const;
  std::uint64_t misses() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    std::uint64_t weight;
    bool spare = false;
  };
  std::shared_ptr<const void> get_erased(const std::string& key, bool touch);
  bool offer_at(std::string key, std::shared_ptr<const void> value, std::uint64_t weight, bool last);
  void remove(std::list<Entry>::iterator it);

  const std::uint64_t budget_;
  mutable std::mutex mu_;
  std::uint64_t usage_ = 0;
  std::uint64_t spare_usage_ = 0;  // of the spare entries
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace korvel::read
