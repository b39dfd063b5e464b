/*
 * Wraps one table's lookup result so that it can serve as a complete answer, with views built on
 * demand. EdgeRun::of admits only runs that need no merging, which lets view work from a single
 * index.
 */
#include "korvel/read/edge_run.h"

namespace korvel::read {

using core::StorageResult;

std::optional<EdgeRun> EdgeRun::of(std::string_view edge_type, const core::NodeId& node, EdgeDirection direction,
                                   table::EdgeLookup&& edges, std::optional<EdgeStreams>&& streams) {
  // The whole check runs before the first move, which is why a refused caller can still merge its
  // inputs. Partners 3, 5, 5 are refused at i = 2; an empty run is accepted.
  const std::size_t n = edges.partners.size();
  for (std::size_t i = 0; i < n; ++i)
    if (edges.tombstones[i] || (i > 0 && !(edges.partners[i - 1] < edges.partners[i]))) return std::nullopt;
  EdgeRun run;
  run.edge_type_ = std::string(edge_type);
  run.node_ = node;
  run.direction_ = direction;
  run.edges_ = std::move(edges);
  run.streams_ = std::move(streams);
  return run;
}

StorageResult<EdgeView> EdgeRun::view(std::size_t i) const {
  const core::NodeId& partner = edges_.partners[i];
  const bool out = direction_ == EdgeDirection::Out;
  EdgeView view{edge_type_, out ? node_ : partner, out ? partner : node_, {}, edges_.lsns[i]};
  if (streams_) {
    KORVEL_ASSIGN_OR_RETURN(view.properties, streams_->properties_of(i));
  }
  return view;
}

StorageResult<std::vector<EdgeView>> EdgeRun::views() const {
  std::vector<EdgeView> views;
  views.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    // `this->` is needed because the local `view` hides the method of that name.
    KORVEL_ASSIGN_OR_RETURN(EdgeView view, this->view(i));
    views.push_back(std::move(view));
  }
  return views;
}

StorageResult<std::vector<EdgeView>> answer_views(EdgeAnswer&& answer) {
  if (auto* views = std::get_if<std::vector<EdgeView>>(&answer)) return std::move(*views);
  return std::get<EdgeRun>(answer).views();
}

}  // namespace korvel::read
