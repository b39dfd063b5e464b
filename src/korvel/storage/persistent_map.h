// A persistent ordered map (a copy-on-write B+-tree). Copying a map is one reference-count
// increment and shares every node; a change copies only the nodes on its path that another copy
// still shares, and updates nodes in place while this map is their only owner. So a snapshot costs
// O(1), earlier copies never see later changes, and a batch of inserts after a snapshot pays the
// path copy once per touched node rather than once per insert.
//
// Keys are only ever inserted or replaced (the memtable records deletions as tombstone entries),
// so the tree needs no erase and no rebalancing beyond splits.
//
// Copies may be read from any thread concurrently; changing one map object is the caller's to
// serialise, as with any value type.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::storage {

template <class K, class V, class Compare = std::less<K>>
class PersistentMap {
  struct Node;

  static constexpr std::size_t kMaxFanout = 32;  // entries per leaf, children per inner node
  // A node other than the root holds at least kMaxFanout / 2 slots, so 2^64 entries fit in fewer
  // than 20 levels.
  static constexpr std::size_t kMaxDepth = 20;

  // Intrusive shared pointer: one allocation per node, and an acquire load to tell sole ownership.
  class NodeRef {
   public:
    NodeRef() = default;
    explicit NodeRef(Node* n) : n_(n) {}  // adopts a fresh node (count 1)
    NodeRef(const NodeRef& o) : n_(o.n_) {
      if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    NodeRef(NodeRef&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    NodeRef& operator=(NodeRef o) noexcept {
      std::swap(n_, o.n_);
      return *this;
    }
    ~NodeRef() { release(n_); }

    Node* get() const { return n_; }
    Node* operator->() const { return n_; }
    explicit operator bool() const { return n_ != nullptr; }
    // True when no other map or node shares this node, so it may be changed in place.
    bool sole_owner() const { return n_->refs.load(std::memory_order_acquire) == 1; }

   private:
    static void release(Node* n) {
      if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
    }
    Node* n_ = nullptr;
  };

  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    std::atomic<std::size_t> refs{1};
    const bool leaf;
    // Leaf: the keys of its entries. Inner: separators; keys[i] is the smallest key under
    // children[i + 1], so child i holds the keys in [keys[i - 1], keys[i]).
    std::vector<K> keys;
  };
  // Nodes reserve room for one slot past the limit, so an insert never reallocates before the
  // split that follows it.
  struct Leaf : Node {
    Leaf() : Node(true) {
      this->keys.reserve(kMaxFanout + 1);
      values.reserve(kMaxFanout + 1);
    }
    std::vector<V> values;
  };
  struct Inner : Node {
    Inner() : Node(false) {
      this->keys.reserve(kMaxFanout);
      children.reserve(kMaxFanout + 1);
    }
    std::vector<NodeRef> children;
  };


  static void destroy(Node* n) {
    if (n->leaf)
      delete static_cast<Leaf*>(n);
    else
      delete static_cast<Inner*>(n);
  }
  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
  static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }

 public:
  // Forward iterator over (key, value) in ascending key order. It stays valid while the map it
  // came from (or any copy sharing the same nodes) is alive and unchanged.
  class Iterator {
   public:
    Iterator() = default;
    const K& key() const { return as_leaf(top().node)->keys[top().index]; }
    const V& value() const { return as_leaf(top().node)->values[top().index]; }
    std::pair<const K&, const V&> operator*() const { return {key(), value()}; }
    Iterator& operator++() {
      ++top().index;
      settle();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.top().node == b.top().node && a.top().index == b.top().index;
    }

   private:
    friend class PersistentMap;
    struct Frame {
      const Node* node = nullptr;
      std::size_t index = 0;  // entry of a leaf, child of an inner node
    };
    Frame& top() { return path_[depth_ - 1]; }
    const Frame& top() const { return path_[depth_ - 1]; }
    void push(const Node* n, std::size_t index) { path_[depth_++] = Frame{n, index}; }
    void descend_leftmost() {
      while (!top().node->leaf) push(as_inner(top().node)->children[top().index].get(), 0);
    }
    // Moves past exhausted leaves to the next entry, or to the end.
    void settle() {
      while (depth_ > 0 && top().index >= as_leaf(top().node)->keys.size()) {
        --depth_;
        while (depth_ > 0 && top().index + 1 >= as_inner(top().node)->children.size()) --depth_;
        if (depth_ == 0) return;
        ++top().index;
        descend_leftmost();
      }
    }

    std::array<Frame, kMaxDepth> path_{};
    std::size_t depth_ = 0;
  };

  PersistentMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    if (!n) return nullptr;
    while (!n->leaf) n = as_inner(n)->children[child_index(n, key)].get();
    const auto& keys = n->keys;
    auto it = std::lower_bound(keys.begin(), keys.end(), key, less_);
    if (it == keys.end() || less_(key, *it)) return nullptr;
    return &as_leaf(n)->values[static_cast<std::size_t>(it - keys.begin())];
  }

  // Puts `value` under `key`, replacing any value there; returns the replaced value.
  std::optional<V> insert(K key, V value) {
    std::optional<V> replaced;
    if (!root_) root_ = NodeRef(new Leaf());
    std::optional<Split> split = insert_into(root_, key, value, replaced);
    if (split) {
      auto* root = new Inner();
      root->keys.push_back(std::move(split->separator));
      root->children.push_back(std::move(root_));
      root->children.push_back(std::move(split->right));
      root_ = NodeRef(root);
    }
    if (!replaced) ++size_;
    return replaced;
  }

  Iterator begin() const {
    Iterator it;
    if (!root_) return it;
    it.push(root_.get(), 0);
    it.descend_leftmost();
    it.settle();
    return it;
  }
  Iterator end() const { return Iterator(); }

  // The first entry whose key is not below `key`.
  Iterator lower_bound(const K& key) const {
    Iterator it;
    if (!root_) return it;
    const Node* n = root_.get();
    while (!n->leaf) {
      std::size_t i = child_index(n, key);
      it.push(n, i);
      n = as_inner(n)->children[i].get();
    }
    const auto& keys = n->keys;
    it.push(n, static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key, less_) - keys.begin()));
    it.settle();
    return it;
  }

 private:
  struct Split {
    K separator;
    NodeRef right;
  };

  std::size_t child_index(const Node* n, const K& key) const {
    const auto& keys = n->keys;
    return static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), key, less_) - keys.begin());
  }

  // Makes `slot` point at a node no other copy shares, cloning it when it is shared.
  static Node* own(NodeRef& slot) {
    if (slot.sole_owner()) return slot.get();
    Node* copy;
    if (slot->leaf) {
      auto* leaf = new Leaf();
      leaf->keys.assign(slot->keys.begin(), slot->keys.end());
      leaf->values.assign(as_leaf(slot.get())->values.begin(), as_leaf(slot.get())->values.end());
      copy = leaf;
    } else {
      auto* inner = new Inner();
      inner->keys.assign(slot->keys.begin(), slot->keys.end());
      inner->children.assign(as_inner(slot.get())->children.begin(), as_inner(slot.get())->children.end());
      copy = inner;
    }
    slot = NodeRef(copy);
    return copy;
  }

  std::optional<Split> insert_into(NodeRef& slot, K& key, V& value, std::optional<V>& replaced) {
    Node* n = own(slot);
    if (n->leaf) {
      Leaf* leaf = as_leaf(n);
      auto pos = std::lower_bound(leaf->keys.begin(), leaf->keys.end(), key, less_);
      auto i = pos - leaf->keys.begin();
      if (pos != leaf->keys.end() && !less_(key, *pos)) {
        replaced = std::exchange(leaf->values[static_cast<std::size_t>(i)], std::move(value));
        return std::nullopt;
      }
      leaf->keys.insert(pos, std::move(key));
      leaf->values.insert(leaf->values.begin() + i, std::move(value));
      if (leaf->keys.size() <= kMaxFanout) return std::nullopt;
      return split_leaf(leaf);
    }
    Inner* inner = as_inner(n);
    std::size_t i = child_index(inner, key);
    std::optional<Split> child_split = insert_into(inner->children[i], key, value, replaced);
    if (!child_split) return std::nullopt;
    inner->keys.insert(inner->keys.begin() + static_cast<std::ptrdiff_t>(i), std::move(child_split->separator));
    inner->children.insert(inner->children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           std::move(child_split->right));
    if (inner->children.size() <= kMaxFanout) return std::nullopt;
    return split_inner(inner);
  }

  static Split split_leaf(Leaf* leaf) {
    auto mid = static_cast<std::ptrdiff_t>(leaf->keys.size() / 2);
    auto* right = new Leaf();
    right->keys.assign(std::make_move_iterator(leaf->keys.begin() + mid), std::make_move_iterator(leaf->keys.end()));
    right->values.assign(std::make_move_iterator(leaf->values.begin() + mid),
                         std::make_move_iterator(leaf->values.end()));
    leaf->keys.erase(leaf->keys.begin() + mid, leaf->keys.end());
    leaf->values.erase(leaf->values.begin() + mid, leaf->values.end());
    K separator = right->keys.front();
    return Split{std::move(separator), NodeRef(right)};
  }

  static Split split_inner(Inner* inner) {
    // Left keeps children [0, mid) with keys [0, mid - 1); keys[mid - 1] moves up.
    auto mid = static_cast<std::ptrdiff_t>(inner->children.size() / 2);
    auto* right = new Inner();
    right->children.assign(std::make_move_iterator(inner->children.begin() + mid),
                           std::make_move_iterator(inner->children.end()));
    right->keys.assign(std::make_move_iterator(inner->keys.begin() + mid), std::make_move_iterator(inner->keys.end()));
    K separator = std::move(inner->keys[static_cast<std::size_t>(mid - 1)]);
    inner->children.erase(inner->children.begin() + mid, inner->children.end());
    inner->keys.erase(inner->keys.begin() + (mid - 1), inner->keys.end());
    return Split{std::move(separator), NodeRef(right)};
  }

  NodeRef root_;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare less_{};
};

}  // namespace korvel::storage
