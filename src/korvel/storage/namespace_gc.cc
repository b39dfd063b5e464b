#include "korvel/storage/namespace_gc.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "korvel/base/hex.h"
#include "korvel/base/result.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

// The namespace's objects that a collection may delete, sorted by what they are. Anything else
// (the hint, the memtable snapshot, names this code never makes) is left alone.
struct Listing {
  std::map<std::uint64_t, store::ObjectPath> bodies;    // by version
  std::map<std::uint64_t, store::ObjectPath> pointers;  // by version
  std::map<std::uint64_t, store::ObjectPath> wal_segments;  // by sequence number
  std::vector<store::ObjectPath> table_files;
};

// "<prefix><hex><suffix>" read as the number, when `key` is exactly the key `path_of` gives it.
template <class PathOf>
std::optional<std::uint64_t> numbered(const store::ObjectPath& key, std::string_view prefix, std::string_view suffix,
                                      PathOf path_of) {
  const std::string_view name = key.file_name();
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  auto n = parse_hex_u64(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  if (!n || path_of(*n) != key) return std::nullopt;
  return n;
}

// The manifest objects and WAL segments, and the table files when `tables`.
core::StorageResult<Listing> list_namespace(const NamespaceContext& ns, bool tables) {
  const store::ObjectPath root = ns.paths.object_path();
  std::vector<store::ObjectMeta> listed;
  for (const store::ObjectPath& prefix : {ns.paths.object_path({"manifest"}), store::wal_prefix(ns.paths),
                                          ns.paths.object_path({"sst"})}) {
    if (!tables && prefix.file_name() == "sst") continue;
    auto some = store::list_all(*ns.store, prefix);
    if (!some) return std::unexpected(object_store_error(some.error()));
    std::move(some->begin(), some->end(), std::back_inserter(listed));
  }
  Listing out;
  for (const store::ObjectMeta& meta : listed) {
    const store::ObjectPath& key = meta.location;
    auto parts = key.parts_below(root);
    if (!parts || parts->empty()) continue;
    const std::string_view top = parts->front();
    if (top == "manifest" && parts->size() == 2) {
      auto v = numbered(key, "v", ".json", [&](std::uint64_t n) { return store::manifest_body_path(ns.paths, n); });
      if (v) out.bodies.emplace(*v, key);
    } else if (top == "manifest" && parts->size() == 3 && (*parts)[1] == "pointer") {
      auto v = numbered(key, "p", ".json", [&](std::uint64_t n) { return store::manifest_pointer_path(ns.paths, n); });
      if (v) out.pointers.emplace(*v, key);
    } else if (top == "wal" && parts->size() == 2) {
      auto seq = numbered(key, "", ".wal", [&](std::uint64_t n) { return store::wal_segment_path(ns.paths, n); });
      if (seq) out.wal_segments.emplace(*seq, key);
    } else if (top == "sst") {
      out.table_files.push_back(key);
    }
  }
  return out;
}

// The table id a table file's name starts with ("<32 hex digits>-..."), if it has one.
std::optional<std::string_view> table_id_of(std::string_view file_name) {
  constexpr std::size_t kIdDigits = 32;
  if (file_name.size() <= kIdDigits || file_name[kIdDigits] != '-') return std::nullopt;
  const std::string_view id = file_name.substr(0, kIdDigits);
  const bool hex = std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex ? std::optional(id) : std::nullopt;
}

std::shared_ptr<const TableRefs> table_refs_of(const NamespaceContext& ns, const core::Manifest& m) {
  auto refs = std::make_shared<TableRefs>();
  const auto keep_key = [&](const std::string& relative) {
    if (auto key = ns.paths.stored_relative_path(relative)) refs->keys.push_back(key->text());
  };
  for (const auto& sst : m.ssts_) {
    refs->ids.push_back(table_id_text(sst.id_));
    keep_key(sst.path_);
    if (sst.bloom_) keep_key(sst.bloom_->path_);
    for (const auto& index : sst.unique_property_indices_) keep_key(index.path_);
    for (const auto& index : sst.equality_property_indices_) keep_key(index.path_);
    if (sst.label_index_) keep_key(sst.label_index_->path_);
  }
  refs->count = m.ssts_.size();
  if (!m.ssts_.empty()) refs->last_id = m.ssts_.back().id_;
  return refs;
}

// The references of `m`, sharing what it has in common with `before`, the version below it.
VersionRefs refs_of(const NamespaceContext& ns, const core::Manifest& m, const VersionRefs* before) {
  VersionRefs refs;
  const std::size_t tables = m.ssts_.size();
  if (before && before->tables->count == tables && (tables == 0 || before->tables->last_id == m.ssts_.back().id_))
    refs.tables = before->tables;
  else
    refs.tables = table_refs_of(ns, m);
  const auto& segments = m.wal_segments_;
  // One segment more than the version before, which ends the shared list: the list grows.
  const bool appended = before && before->wal_segment_count == before->wal_segments->size() &&
                        segments.size() == before->wal_segment_count + 1 &&
                        (before->wal_segment_count == 0 ||
                         before->wal_segments->back() == segments[before->wal_segment_count - 1].seq_);
  if (appended) {
    refs.wal_segments = before->wal_segments;
    refs.wal_segments->push_back(segments.back().seq_);
  } else {
    refs.wal_segments = std::make_shared<std::vector<std::uint64_t>>();
    for (const auto& d : segments) refs.wal_segments->push_back(d.seq_);
  }
  refs.wal_segment_count = segments.size();
  return refs;
}

// The body of installed version `version`, through its pointer.
core::StorageResult<core::Manifest> read_installed(const NamespaceContext& ns, std::uint64_t version) {
  auto pointer_bytes = ns.store->get(store::manifest_pointer_path(ns.paths, version));
  if (!pointer_bytes) return std::unexpected(object_store_error(pointer_bytes.error()));
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer pointer, parse_pointer(pointer_bytes->bytes));
  KORVEL_ASSIGN_OR_RETURN(store::ObjectPath body_key, ns.paths.stored_key(pointer.manifest_path_));
  auto body = ns.store->get(body_key);
  if (!body) return std::unexpected(object_store_error(body.error()));
  KORVEL_ASSIGN_OR_RETURN(core::Manifest manifest, parse_manifest(body->bytes));
  if (manifest.version_ != version)
    return std::unexpected(core::StorageError::corrupted(
        body_key.text(), "manifest version " + std::to_string(manifest.version_) + " does not match pointer version " +
                             std::to_string(version)));
  return manifest;
}

// Everything the window's versions list.
struct Live {
  std::set<std::uint64_t> wal_segments;
  std::set<std::string, std::less<>> table_ids;
  std::set<std::string, std::less<>> table_keys;

  void add(const VersionRefs& refs) {
    wal_segments.insert(refs.wal_segments->begin(), refs.wal_segments->begin() + refs.wal_segment_count);
    table_ids.insert(refs.tables->ids.begin(), refs.tables->ids.end());
    table_keys.insert(refs.tables->keys.begin(), refs.tables->keys.end());
  }
  // Whether `key`, a table file, belongs to a listed table; a file without a table id is not
  // ours to judge and counts as listed.
  bool lists_table_file(const store::ObjectPath& key) const {
    if (table_keys.contains(key.text())) return true;
    const std::optional<std::string_view> id = table_id_of(key.file_name());
    return !id || table_ids.contains(*id);
  }
};

// Whether `listing` holds a WAL segment (the highest numbered excepted) or a table file that no
// version in `live` lists.
bool unlisted_objects(const Listing& listing, const Live& live) {
  for (const auto& [seq, key] : listing.wal_segments)
    if (seq != listing.wal_segments.rbegin()->first && !live.wal_segments.contains(seq)) return true;
  return std::ranges::any_of(listing.table_files, [&](const auto& key) { return !live.lists_table_file(key); });
}

// What the window lists. The versions the memo does not know (before the session, or read by no
// earlier collection) are read only when the others leave a listed object unexplained.
core::StorageResult<Live> live_objects(const NamespaceContext& ns, const CurrentManifest& current,
                                       std::uint64_t window_start, const Listing& listing, GcMemo& memo) {
  const std::uint64_t newest = current.pointer.version_;
  memo.keep_only(window_start, newest);
  if (!memo.find(newest)) memo.remember(ns, newest, current.manifest);
  Live live;
  std::vector<std::uint64_t> unknown;
  for (std::uint64_t v = window_start; v <= newest; ++v) {
    if (const VersionRefs* refs = memo.find(v)) live.add(*refs);
    else unknown.push_back(v);
  }
  if (unknown.empty() || !unlisted_objects(listing, live)) return live;
  for (std::uint64_t v : unknown) {
    KORVEL_ASSIGN_OR_RETURN(core::Manifest manifest, read_installed(ns, v));
    memo.remember(ns, v, manifest);
    live.add(*memo.find(v));
  }
  return live;
}

// Deletes `key`; one already gone counts as deleted.
core::StorageResult<void> delete_key(const NamespaceContext& ns, const store::ObjectPath& key) {
  auto deleted = ns.store->delete_object(key);
  if (!deleted && !deleted.error().is_not_found()) return std::unexpected(object_store_error(deleted.error()));
  return {};
}

// The epoch a pointer object records; none when it is gone.
core::StorageResult<std::optional<std::uint64_t>> pointer_epoch(const NamespaceContext& ns,
                                                                const store::ObjectPath& key) {
  auto got = ns.store->get(key);
  if (!got) {
    if (got.error().is_not_found()) return std::nullopt;
    return std::unexpected(object_store_error(got.error()));
  }
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer pointer, parse_pointer(got->bytes));
  return pointer.epoch_;
}

// Deletes the pointers below the window except version 0's and those of versions that raised the
// epoch. Versions are judged in ascending order against the nearest pointer below them still in
// place: every pointer deleted between the two shared that pointer's epoch (none raised it), so a
// pointer whose epoch is above it is the first of its epoch.
core::StorageResult<std::size_t> collect_pointers(const NamespaceContext& ns, const Listing& listing,
                                                  std::uint64_t window_start, GcMemo& memo) {
  std::size_t deleted = 0;
  std::optional<std::uint64_t> previous_epoch;
  const auto first = listing.pointers.lower_bound(memo.pointers_judged_below);
  if (first != listing.pointers.begin()) {
    KORVEL_ASSIGN_OR_RETURN(previous_epoch, pointer_epoch(ns, std::prev(first)->second));
  }
  for (auto it = first; it != listing.pointers.end() && it->first < window_start; ++it) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::uint64_t> epoch, pointer_epoch(ns, it->second));
    if (!epoch) continue;
    // Kept: version 0, a pointer with nothing to judge it against, and the first of an epoch.
    if (it->first == 0 || !previous_epoch || *epoch != *previous_epoch) {
      previous_epoch = epoch;
      continue;
    }
    KORVEL_TRY(delete_key(ns, it->second));
    ++deleted;
  }
  memo.pointers_judged_below = std::max(memo.pointers_judged_below, window_start);
  return deleted;
}

}  // namespace

void GcMemo::remember(const NamespaceContext& ns, std::uint64_t version, const core::Manifest& manifest) {
  const VersionRefs* before = version > 0 ? find(version - 1) : nullptr;
  VersionRefs refs = refs_of(ns, manifest, before);
  refs_.insert_or_assign(version, std::move(refs));
  // A version this far back is out of every window from now on.
  if (version >= 2 * kRetainedVersions) keep_only(version - 2 * kRetainedVersions, version);
}

const VersionRefs* GcMemo::find(std::uint64_t version) const {
  auto it = refs_.find(version);
  return it == refs_.end() ? nullptr : &it->second;
}

void GcMemo::keep_only(std::uint64_t first, std::uint64_t last) {
  std::erase_if(refs_, [&](const auto& entry) { return entry.first < first || entry.first > last; });
}

core::StorageResult<GcOutcome> collect_namespace_garbage(const NamespaceContext& ns, const WriterIdentity& writer,
                                                         const CurrentManifest& current, GcMemo& memo) {
  // The listing comes first: whatever a later writer writes is not in it (see the header).
  const bool tables = memo.tables_may_hold_garbage;
  KORVEL_ASSIGN_OR_RETURN(Listing listing, list_namespace(ns, tables));
  KORVEL_ASSIGN_OR_RETURN(core::ManifestPointer newest, load_newest_pointer(ns));
  GcOutcome out;
  if (newest.epoch_ != writer.epoch || newest.version_ != current.pointer.version_) return out;
  out.collected = true;

  const std::uint64_t version = current.pointer.version_;
  const std::uint64_t window_start = version >= kRetainedVersions ? version - (kRetainedVersions - 1) : 0;
  KORVEL_ASSIGN_OR_RETURN(Live live, live_objects(ns, current, window_start, listing, memo));

  for (auto it = listing.bodies.begin(); it != listing.bodies.end() && it->first < window_start; ++it) {
    KORVEL_TRY(delete_key(ns, it->second));
    ++out.bodies;
  }
  KORVEL_ASSIGN_OR_RETURN(out.pointers, collect_pointers(ns, listing, window_start, memo));

  // The highest numbered segment stays, whatever lists it.
  const std::uint64_t highest = listing.wal_segments.empty() ? 0 : listing.wal_segments.rbegin()->first;
  for (const auto& [seq, key] : listing.wal_segments) {
    if (seq == highest || live.wal_segments.contains(seq)) continue;
    KORVEL_TRY(delete_key(ns, key));
    ++out.wal_segments;
  }

  for (const store::ObjectPath& key : listing.table_files) {
    if (live.lists_table_file(key)) continue;
    KORVEL_TRY(delete_key(ns, key));
    ++out.table_files;
  }
  if (tables) memo.tables_may_hold_garbage = false;

  const auto now = std::chrono::steady_clock::now();
  if (now >= memo.next_interrupted_put_sweep) {
    auto removed = ns.store->remove_interrupted_puts(ns.paths.object_path(), kInterruptedPutAge);
    if (!removed) return std::unexpected(object_store_error(removed.error()));
    out.interrupted_puts = *removed;
    memo.next_interrupted_put_sweep = now + kInterruptedPutAge;
  }
  return out;
}

core::StorageResult<GcOutcome> WriterSession::collect_garbage() {
  if (unsettled_) return GcOutcome{};
  return collect_namespace_garbage(ns_, writer_, current_, *gc_memo_);
}

}  // namespace korvel::storage
