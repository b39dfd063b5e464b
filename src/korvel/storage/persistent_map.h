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
  // A leaf that single inserts change reserves room for one slot past the limit, so an insert never
  // reallocates before the split that follows it. A leaf the bulk insert builds holds exactly its
  // entries: most of its slots stay filled, and the slack of 33 reserved slots of big keys is what
  // costs memory; a single insert into it reserves the full room first.
  struct Leaf : Node {
    Leaf() : Node(true) {}
    void reserve_for_inserts() {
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

  // Puts a run of `count` entries in with one walk of the tree, as inserting them one by one in
  // order would. `key_at(i)` is the key of entry i: keys ascend, and equal keys come in the order
  // they were written, so the last of them wins. `take(i)` hands entry i over as a pair of key and
  // value, once, in order (key_at(i) is not asked for after that). `replaced(key, old)` sees every
  // value that single inserts would have returned, in the same order: a value already in the map,
  // then each earlier entry of a repeated key.
  //
  // Each leaf the run reaches is rebuilt once with its share of the run, a shared leaf copied then
  // rather than first. A leaf that overflows is cut into leaves 7/8 full rather than halves, and
  // the cut nodes are pushed up as a group.
  template <class KeyAt, class Take, class Replaced>
  void insert_sorted(std::size_t count, KeyAt&& key_at, Take&& take, Replaced&& replaced) {
    if (count == 0) return;
    if (!root_) root_ = NodeRef(new Leaf());
    BulkRun<KeyAt, Take, Replaced> run{key_at, take, replaced, {}, {}, 0};
    std::vector<Split> splits = merge_run(root_, 0, count, run);
    // The root itself split: new roots above it until the level fits in one node.
    while (!splits.empty()) {
      std::vector<NodeRef> children;
      std::vector<K> separators;
      children.reserve(splits.size() + 1);
      separators.reserve(splits.size());
      children.push_back(std::move(root_));
      for (Split& split : splits) {
        separators.push_back(std::move(split.separator));
        children.push_back(std::move(split.right));
      }
      auto* root = new Inner();
      root_ = NodeRef(root);
      splits = fill_inner(root, std::move(children), std::move(separators));
    }
    size_ += run.added;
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
      leaf->reserve_for_inserts();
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
      if (leaf->keys.size() == leaf->keys.capacity() || leaf->values.size() == leaf->values.capacity()) {
        leaf->reserve_for_inserts();
        pos = leaf->keys.begin() + i;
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
    right->reserve_for_inserts();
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

  // A node cut from an overflowing one holds this many slots (7/8 of the limit).
  static constexpr std::size_t kBulkFill = kMaxFanout - kMaxFanout / 8;

  template <class KeyAt, class Take, class Replaced>
  struct BulkRun {
    KeyAt& key_at;
    Take& take;
    Replaced& replaced;
    // The merged entries of the leaf being rebuilt that no leaf holds yet; kept across leaves so
    // their room is allocated once.
    std::vector<K> keys;
    std::vector<V> values;
    std::size_t added;  // new keys
  };

  // The first index in [lo, hi) of the run whose key is not below `key`: a gallop from `lo`, since
  // a child's share of the run is usually short.
  template <class Run>
  std::size_t run_lower_bound(Run& run, std::size_t lo, std::size_t hi, const K& key) const {
    if (lo == hi || !less_(run.key_at(lo), key)) return lo;
    std::size_t below = lo;  // key_at(below) < key
    std::size_t step = 1;
    while (below + step < hi && less_(run.key_at(below + step), key)) {
      below += step;
      step *= 2;
    }
    std::size_t first = below + 1, last = std::min(below + step, hi);
    while (first < last) {
      const std::size_t mid = first + (last - first) / 2;
      if (less_(run.key_at(mid), key))
        first = mid + 1;
      else
        last = mid;
    }
    return first;
  }

  // Merges entries [begin, end) of the run into the subtree in `slot`; returns the nodes cut off
  // to its right, for the parent to add after it.
  template <class Run>
  std::vector<Split> merge_run(NodeRef& slot, std::size_t begin, std::size_t end, Run& run) {
    if (slot->leaf) return merge_leaf(slot, begin, end, run);
    Inner* node = as_inner(own(slot));
    // The node's new children and separators, gathered only once a child has split; until then
    // the children change in their slots.
    std::vector<NodeRef> children;
    std::vector<K> separators;
    bool split = false;
    std::size_t next = begin;
    const std::size_t old_children = node->children.size();
    for (std::size_t c = 0; c < old_children; ++c) {
      // Child c holds the keys below keys[c] (the last child the rest).
      const std::size_t stop = c + 1 < old_children ? run_lower_bound(run, next, end, node->keys[c]) : end;
      std::vector<Split> splits;
      if (stop > next) splits = merge_run(node->children[c], next, stop, run);
      next = stop;
      if (!split && splits.empty()) continue;
      if (!split) {
        split = true;
        children.reserve(old_children + splits.size());
        separators.reserve(old_children + splits.size());
        children.assign(std::make_move_iterator(node->children.begin()),
                        std::make_move_iterator(node->children.begin() + static_cast<std::ptrdiff_t>(c)));
        // The separators between those children; keys[c - 1] goes in below, before child c.
        separators.assign(std::make_move_iterator(node->keys.begin()),
                          std::make_move_iterator(node->keys.begin() + static_cast<std::ptrdiff_t>(c > 0 ? c - 1 : 0)));
      }
      if (c > 0) separators.push_back(std::move(node->keys[c - 1]));
      children.push_back(std::move(node->children[c]));
      for (Split& s : splits) {
        separators.push_back(std::move(s.separator));
        children.push_back(std::move(s.right));
      }
    }
    if (!split) return {};
    return fill_inner(node, std::move(children), std::move(separators));
  }

  // Gives `node` the children (with the separators between them), keeping the first group of them
  // when there are too many and returning the others as new nodes.
  static std::vector<Split> fill_inner(Inner* node, std::vector<NodeRef> children, std::vector<K> separators) {
    std::vector<Split> cut;
    const std::size_t total = children.size();
    if (total <= kMaxFanout) {
      node->children = std::move(children);
      node->keys = std::move(separators);
      return cut;
    }
    // Groups as even as can be, none above kBulkFill children; more than kMaxFanout in all puts at
    // least kMaxFanout / 2 in each.
    const std::size_t groups = (total + kBulkFill - 1) / kBulkFill;
    cut.reserve(groups - 1);
    std::size_t from = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t to = total * (g + 1) / groups;
      Inner* target = node;
      if (g > 0) {
        target = new Inner();
        cut.push_back(Split{std::move(separators[from - 1]), NodeRef(target)});
      }
      target->children.assign(std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(from)),
                              std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(to)));
      target->keys.assign(std::make_move_iterator(separators.begin() + static_cast<std::ptrdiff_t>(from)),
                          std::make_move_iterator(separators.begin() + static_cast<std::ptrdiff_t>(to - 1)));
      from = to;
    }
    return cut;
  }

  // Merges the leaf's entries with entries [begin, end) of the run, in key order, into
  // emit(key, value): the leaf's own ones moved when `owned`, else copied.
  template <class Run, class Emit>
  void merge_entries(Leaf* old, bool owned, std::size_t begin, std::size_t end, Run& run, Emit&& emit) {
    const std::size_t old_size = old->keys.size();
    std::size_t i = 0;
    std::size_t j = begin;
    while (i < old_size || j < end) {
      if (j == end || (i < old_size && less_(old->keys[i], run.key_at(j)))) {
        if (owned)
          emit(std::move(old->keys[i]), std::move(old->values[i]));
        else
          emit(std::as_const(old->keys[i]), std::as_const(old->values[i]));
        ++i;
        continue;
      }
      if (i < old_size && !less_(run.key_at(j), old->keys[i])) {
        run.replaced(old->keys[i], old->values[i]);
        ++i;
      } else {
        ++run.added;
      }
      // Of equal keys in the run, the last wins over the earlier ones.
      while (j + 1 < end && !less_(run.key_at(j), run.key_at(j + 1))) {
        std::pair<K, V> earlier = run.take(j);
        run.replaced(earlier.first, earlier.second);
        ++j;
      }
      std::pair<K, V> entry = run.take(j);
      emit(std::move(entry.first), std::move(entry.second));
      ++j;
    }
  }

  template <class Run>
  std::vector<Split> merge_leaf(NodeRef& slot, std::size_t begin, std::size_t end, Run& run) {
    Leaf* old = as_leaf(slot.get());
    const bool owned = slot.sole_owner();  // entries may then be moved out rather than copied
    const std::size_t most = old->keys.size() + (end - begin);
    if (most <= kMaxFanout) {
      // One leaf holds the result whatever the run repeats or replaces (the usual case of a run
      // spread over a big map): merged straight into its new slots.
      std::vector<K> keys;
      std::vector<V> values;
      keys.reserve(most);
      values.reserve(most);
      merge_entries(old, owned, begin, end, run, [&](auto&& key, auto&& value) {
        keys.push_back(std::forward<decltype(key)>(key));
        values.push_back(std::forward<decltype(value)>(value));
      });
      Leaf* target = owned ? old : new Leaf();
      target->keys = std::move(keys);
      target->values = std::move(values);
      if (!owned) slot = NodeRef(target);
      return {};
    }

    std::vector<NodeRef> built;  // leaves cut while merging, in key order
    merge_entries(old, owned, begin, end, run, [&](auto&& key, auto&& value) {
      run.keys.push_back(std::forward<decltype(key)>(key));
      run.values.push_back(std::forward<decltype(value)>(value));
      // Cut a full-ish leaf once the rest can still make a leaf of at least kMaxFanout + 1,
      // so the last ones never come out small.
      if (run.keys.size() == kBulkFill + kMaxFanout + 1) built.push_back(NodeRef(cut_leaf(run, kBulkFill)));
    });
    const std::size_t rest = run.keys.size();
    if (built.empty() && owned && rest <= kMaxFanout) {
      old->keys.assign(std::make_move_iterator(run.keys.begin()), std::make_move_iterator(run.keys.end()));
      old->values.assign(std::make_move_iterator(run.values.begin()), std::make_move_iterator(run.values.end()));
      run.keys.clear();
      run.values.clear();
      return {};
    }
    if (rest > kMaxFanout) built.push_back(NodeRef(cut_leaf(run, rest / 2)));
    built.push_back(NodeRef(cut_leaf(run, run.keys.size())));
    slot = std::move(built.front());
    std::vector<Split> cut;
    cut.reserve(built.size() - 1);
    for (std::size_t b = 1; b < built.size(); ++b) {
      K separator = built[b]->keys.front();
      cut.push_back(Split{std::move(separator), std::move(built[b])});
    }
    return cut;
  }

  // A new leaf of exactly the first `n` pending entries of the run.
  template <class Run>
  static Leaf* cut_leaf(Run& run, std::size_t n) {
    auto* leaf = new Leaf();
    const auto stop = static_cast<std::ptrdiff_t>(n);
    leaf->keys.assign(std::make_move_iterator(run.keys.begin()), std::make_move_iterator(run.keys.begin() + stop));
    leaf->values.assign(std::make_move_iterator(run.values.begin()),
                        std::make_move_iterator(run.values.begin() + stop));
    run.keys.erase(run.keys.begin(), run.keys.begin() + stop);
    run.values.erase(run.values.begin(), run.values.begin() + stop);
    return leaf;
  }

  NodeRef root_;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare less_{};
};

}  // namespace korvel::storage
