// A writer session's memo of lookups by property: for a (label, property) pair, the map from text
// value to node id (a unique property) or to the ids holding it, ascending (an equality index),
// built from one label scan. The session empties it whenever it installs new committed state.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::read {

class PropertyLookupCache {
 public:
  using ValueMap = std::unordered_map<std::string, core::NodeId>;
  using HoldersMap = std::unordered_map<std::string, std::vector<core::NodeId>>;

  std::shared_ptr<const ValueMap> find(const std::string& label, const std::string& property) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find({label, property});
    return it == entries_.end() ? nullptr : it->second;
  }
  void store(std::string label, std::string property, std::shared_ptr<const ValueMap> map) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign({std::move(label), std::move(property)}, std::move(map));
  }
  std::shared_ptr<const HoldersMap> find_holders(const std::string& label, const std::string& property) const {
    std::shared_lock lock(mu_);
    auto it = holders_.find({label, property});
    return it == holders_.end() ? nullptr : it->second;
  }
  void store_holders(std::string label, std::string property, std::shared_ptr<const HoldersMap> map) {
    std::unique_lock lock(mu_);
    holders_.insert_or_assign({std::move(label), std::move(property)}, std::move(map));
  }
  void clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
    holders_.clear();
  }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>{}(k.first) * 31 ^ std::hash<std::string>{}(k.second);
    }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::pair<std::string, std::string>, std::shared_ptr<const ValueMap>, PairHash> entries_;
  std::unordered_map<std::pair<std::string, std::string>, std::shared_ptr<const HoldersMap>, PairHash> holders_;
};

}  // namespace korvel::read
