// One set of variable bindings, iterated in name order; binding a name again replaces its value.
//
// The bindings are one array sorted by name rather than a tree: a row holds a handful of bindings
// and operators copy rows for every row they make, so a copy costs one allocation instead of one
// per binding. Unlike a tree, any insertion or erasure invalidates iterators and references into
// the row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/runtime_value.h"

namespace korvel::core {

class Row {
 public:
  using key_type = std::string;
  using mapped_type = RuntimeValue;
  using value_type = std::pair<std::string, RuntimeValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = std::size_t;

  Row() = default;
  // As a map's: of repeated names the first is kept.
  Row(std::initializer_list<value_type> items) {
    for (const value_type& item : items) try_emplace(item.first, item.second);
  }
  // From bindings already in name order without repeats, such as a map's.
  template <class It>
  Row(It first, It last) : items_(first, last) {}

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  size_type size() const { return items_.size(); }
  void clear() { items_.clear(); }
  void reserve(size_type n) { items_.reserve(n); }
  void swap(Row& other) noexcept { items_.swap(other.items_); }
  // A copy with room for `extra` more bindings, so binding them allocates nothing.
  Row with_room(size_type extra) const {
    Row out;
    out.items_.reserve(items_.size() + extra);
    out.items_ = items_;
    return out;
  }

  iterator find(std::string_view name) {
    auto it = lower_bound(name);
    return it != items_.end() && it->first == name ? it : items_.end();
  }
  const_iterator find(std::string_view name) const {
    auto it = lower_bound(name);
    return it != items_.end() && it->first == name ? it : items_.end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
  const RuntimeValue& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("Row::at");
    return it->second;
  }
  RuntimeValue& operator[](std::string_view name) { return try_emplace(std::string(name)).first->second; }

  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& name, V&& value) {
    auto it = lower_bound(std::string_view(name));
    if (it != items_.end() && it->first == std::string_view(name)) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    return {items_.emplace(it, std::string(std::forward<K>(name)), RuntimeValue(std::forward<V>(value))), true};
  }
  template <class K, class... A>
  std::pair<iterator, bool> try_emplace(K&& name, A&&... args) {
    auto it = lower_bound(std::string_view(name));
    if (it != items_.end() && it->first == std::string_view(name)) return {it, false};
    return {items_.emplace(it, std::string(std::forward<K>(name)), RuntimeValue(std::forward<A>(args)...)), true};
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& name, V&& value) {
    return try_emplace(std::forward<K>(name), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type item) { return try_emplace(std::move(item.first), std::move(item.second)); }

  iterator erase(const_iterator pos) { return items_.erase(pos); }
  size_type erase(std::string_view name) {
    auto it = find(name);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  friend bool operator==(const Row&, const Row&) = default;

 private:
  iterator lower_bound(std::string_view name) {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const value_type& item, std::string_view n) { return std::string_view(item.first) < n; });
  }
  const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const value_type& item, std::string_view n) { return std::string_view(item.first) < n; });
  }

  std::vector<value_type> items_;
};

inline bool maps_equal(const Row& a, const Row& b) { return a == b; }

}  // namespace korvel::core
