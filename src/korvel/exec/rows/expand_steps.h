// The steps one expansion takes for every frontier entry, shared by the row executor's Expand and
// the factorised one so that both meet the same edges and targets in the same order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/read/edge_view.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {

// The identity of an edge within one path; the walking direction plays no part.
struct EdgeKey {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Everything fixed for one Expand operator run.
struct ExpandSetup {
  const plan::Expand& op;
  const read::Snapshot& snapshot;
  std::vector<std::string> edge_types;  // the plan's list, or every type the snapshot holds
  std::uint8_t direction;
  std::uint32_t min;
  std::uint32_t max;             // an open-ended range stops at 64 hops
  bool with_properties;          // the relationship or the path variable is referenced
  // The value of every unbound target read so far (absent: no such node), so that a node reached
  // again costs neither a read nor a conversion, and its rows share one payload.
  struct Target {
    std::optional<core::RuntimeValue> node;
    bool labelled = false;  // carries every target label
  };
  // Targets by id, in one flat table: an expansion meets each of up to millions of them once per
  // edge, so a lookup is a probe of two words rather than a walk of a bucket's list.
  class KnownTargets {
   public:
    const Target* find(const core::NodeId& id) const {
      const std::uint32_t at = index_.find(id);
      return at == kNoNode ? nullptr : &values_[at];
    }
    bool contains(const core::NodeId& id) const { return index_.find(id) != kNoNode; }
    // The target of `id`: `target` when the id is new, the one kept before otherwise.
    const Target& emplace(const core::NodeId& id, Target target) {
      const std::uint32_t at = index_.insert(id);
      if (at == values_.size()) values_.push_back(std::move(target));
      return values_[at];
    }
    // Takes `targets`, those of `ids`: none of them kept yet, none twice. Into an empty table they
    // are placed side by side.
    void add_fresh(const std::vector<core::NodeId>& ids, std::vector<Target> targets) {
      if (values_.empty()) {
        index_.place_distinct(ids.size(), [&](std::size_t k) { return ids[k]; });
        values_ = std::move(targets);
        return;
      }
      reserve(values_.size() + ids.size());
      for (std::size_t k = 0; k < ids.size(); ++k) emplace(ids[k], std::move(targets[k]));
    }
    // Room for `n` targets in all. Batches ask for a little more each time: the room grows at
    // least twofold, or every batch would move every target kept.
    void reserve(std::size_t n) {
      if (n <= values_.capacity()) return;
      n = std::max(n, 2 * values_.capacity());
      index_.reserve(n);
      values_.reserve(n);
    }
    std::size_t size() const { return values_.size(); }

   private:
    NodeIndex index_;
    std::vector<Target> values_;  // by position in index_
  };
  mutable KnownTargets targets = {};
  // A test of the target alone that the Filter over this hop applies to every row (see
  // filter_on_targets): a target it does not keep is met like one without the labels, so its rows
  // are never built. The Filter still runs over the rows that are.
  const cypher::Expr* target_test = nullptr;
  // The keys of the HashJoin this hop is the probe side of, when its probe key reads the target
  // alone (join_keys_on_targets): a target no build row joins is met the same way.
  std::shared_ptr<const JoinKeySet> join_keys = nullptr;
  const Params* params = nullptr;
  // Per listed type, its reader of edges, made at the first lookup.
  mutable std::vector<std::unique_ptr<read::Expander>> expanders = {};
  // The new targets asked for so far, over every batch (and by the runs of the same hop beside this
  // one, when parts run side by side): whether a scan of their label pays is weighed against all
  // of them, not against the one batch.
  std::shared_ptr<std::atomic<std::size_t>> targets_asked = std::make_shared<std::atomic<std::size_t>>(0);
};

// Resolves the hop range (its errors end the operator before any read).
ExecResult<ExpandSetup> make_expand_setup(const plan::Expand& op, const read::Snapshot& snapshot,
                                          const Params& params, const std::set<std::string>& referenced,
                                          const cypher::Expr* target_test = nullptr,
                                          std::shared_ptr<const JoinKeySet> join_keys = nullptr);

// The edges of `node` for every listed type, types in list order.
ExecResult<std::vector<read::EdgeView>> fetch_edges_for_types(const ExpandSetup& s, const core::NodeId& node);

// The node an edge leads to from `at`: a self-loop walked in both directions leads back to `at`.
core::NodeId neighbour_of(const ExpandSetup& s, const read::EdgeView& edge, const core::NodeId& at);

// A single hop (not a shortest path) to a bound target, whose rows hold both ends: one test of the
// pair decides whether the source's edges need reading at all. A hop that closes a cycle finds the
// pair linked in few of its rows, so most rows cost the test alone.
bool tests_bound_link(const ExpandSetup& s);
// The live edges of the listed types that join `source` to `target` in the hop's direction (either
// way for an undirected hop), without properties, in the order the source's edges would give them.
ExecResult<std::vector<read::EdgeView>> bound_target_links(const ExpandSetup& s, const core::NodeId& source,
                                                           const core::NodeId& target);

// One batched read of the level's neighbours (each once) not read before. For a single hop to an
// unbound target of a label, every neighbour is among `s.targets` after it (each a node or none),
// so that expanding the level only looks targets up. A single hop reads targets by their
// first label, so its answers are the targets themselves and go straight into `targets`; a longer
// range reads every node on the way by id, and the batch only warms the snapshot's memo and node
// cache for the nodes that carry the label.
ExecResult<void> prefetch_targets(const ExpandSetup& s, const std::vector<core::NodeId>& neighbours);

bool has_all_labels(const core::NodeValue& node, const std::vector<std::string>& labels);
// Takes the edge's type and properties over.
core::RelValue rel_value(read::EdgeView&& edge);

// The node reached by one edge, or none when the edge is skipped; `emittable` tells whether the
// label condition passed. For a bound target the node is read only when a path records it; an
// unbound one is read once per setup.
struct ExpandTarget {
  std::optional<core::RuntimeValue> node;
  bool emittable = true;
};
ExecResult<std::optional<ExpandTarget>> expand_target(const ExpandSetup& s, const core::NodeId& neighbour,
                                                      const core::RuntimeValue* bound_value, bool want_path);

}  // namespace korvel::exec
