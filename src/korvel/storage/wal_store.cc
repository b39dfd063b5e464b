/*
 * Writes, reads back and lists numbered WAL segment objects, turning store errors into storage
 * errors. Both write paths, whole buffer and stream, rely on a create-only put to settle who owns
 * a sequence number, and both send an already-exists failure through one comparison with the
 * stored object. That makes repeating a commit with the same bytes and number harmless. Reading
 * checks a segment through the decoder, and listing takes sequence numbers from file names without
 * opening any object.
 */
#include "korvel/storage/wal_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "korvel/base/result.h"
#include "korvel/storage/number_text.h"

namespace korvel::storage {
namespace {

core::StorageError segment_taken(std::uint64_t seq) {
  return core::StorageError::precondition(
      fmt::format("WAL segment {} already exists; another writer raced ahead", seq));
}

// After a create-only put of `segment` found the name taken.
core::StorageResult<void> claim_taken_segment(const NamespaceContext& ns, const base::Bytes& segment,
                                              std::uint64_t seq) {
  const store::ObjectPath key = store::wal_segment_path(ns.paths, seq);
  // A put that reached the store but whose reply was lost, or an earlier attempt of this commit,
  // leaves exactly our bytes behind: the sequence number is ours.
  auto existing = ns.store->get(key);
  if (!existing) {
    // The put found the name taken, yet the object is gone by the time of this read. Nothing is
    // left to prove the bytes were ours, so the number counts as lost rather than claimed.
    if (existing.error().is_not_found()) return std::unexpected(segment_taken(seq));
    return std::unexpected(object_store_error(existing.error()));
  }
  if (existing->bytes == segment) return {};
  return std::unexpected(segment_taken(seq));
}

}  // namespace

core::StorageResult<void> put_wal_segment(const NamespaceContext& ns, const base::Bytes& segment, std::uint64_t seq) {
  auto put = ns.store->put(store::wal_segment_path(ns.paths, seq), segment, store::Create{});
  if (put) return {};
  // Only a taken name leads to the comparison; any other failure goes back to the caller without a
  // read of the object.
  if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
  return claim_taken_segment(ns, segment, seq);
}

core::StorageResult<void> publish_wal_segment(const NamespaceContext& ns, WalSegmentStream& stream,
                                              std::span<const WalRecord> records, std::uint64_t seq) {
  auto published = stream.publish();
  if (published) return {};
  if (!published.error().is_already_exists()) return std::unexpected(object_store_error(published.error()));
  // The stream has already sent its bytes out, so they are rebuilt here, and only on this rare
  // path. `records` must be those appended, in the same order, or our own object would compare as
  // foreign.
  KORVEL_ASSIGN_OR_RETURN(base::Bytes segment, encode_wal_segment(records));
  return claim_taken_segment(ns, segment, seq);
}

core::StorageResult<std::vector<WalRecord>> fetch_wal_segment(const NamespaceContext& ns, std::uint64_t seq) {
  const store::ObjectPath path = store::wal_segment_path(ns.paths, seq);
  auto got = ns.store->get(path);
  if (!got) return std::unexpected(object_store_error(got.error()));
  auto records = decode_wal_segment(seq, got->bytes);
  if (!records) {
    // Damage names the object; the decoder only knows the sequence number.
    if (const auto* c = records.error().get_if<core::StorageError::Corrupted>())
      return std::unexpected(core::StorageError::corrupted(path.text(), fmt::format("{}: {}", c->path_, c->detail_)));
  }
  return records;
}

core::StorageResult<std::vector<ListedWalSegment>> list_wal_segments(const NamespaceContext& ns) {
  auto listed = store::list_all(*ns.store, store::wal_prefix(ns.paths));
  if (!listed) return std::unexpected(object_store_error(listed.error()));
  std::vector<ListedWalSegment> segments;
  for (const auto& meta : *listed) {
    const std::string_view name = meta.location.file_name();
    if (name.empty())
      return std::unexpected(
          core::StorageError::invariant(fmt::format("WAL object has no filename: {}", meta.location.text())));
    constexpr std::string_view kSuffix = ".wal";
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    // For example, "000000000000002a.wal" has 20 characters; dropping the 4 of the suffix leaves
    // the stem that parses to 42.
    auto seq = parse_hex_u64(name.substr(0, name.size() - kSuffix.size()));
    if (!seq)
      return std::unexpected(core::StorageError::corrupted(
          meta.location.text(), fmt::format("WAL filename '{}' is not a 16-hex-digit seq", name)));
    segments.push_back(ListedWalSegment{meta.location, *seq});
  }
  // Ordered by number here, so callers need not depend on the store's listing order. Gaps in the
  // sequence are neither filled nor reported.
  std::ranges::sort(segments, {}, &ListedWalSegment::seq);
  return segments;
}

}  // namespace korvel::storage
