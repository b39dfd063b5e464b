/*
 * Takes over a namespace for a new writer session by installing a next version with the epoch
 * raised by one, which fences writers still on the old epoch. A body left without its pointer can
 * block that version, so repeated lost races on one base lead to an orphan check. The check judges
 * the body against the current manifest, then either creates the missing pointer or deletes the
 * body. A session settling its own leftover body uses the same path, limited to bodies carrying
 * its id and epoch.
 */
#include "korvel/storage/manifest_maintenance.h"

#include <algorithm>
#include <optional>

#include "korvel/base/hash.h"
#include "korvel/base/result.h"
#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_objects.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/wal_segment.h"

namespace korvel::storage {
namespace {

// An invalid verdict leads to the body being deleted, so a store failure must travel as a
// StorageError and not be folded into kInvalid.
enum class Verdict { kValid, kInvalid };

// Every table the orphan adds must exist.
core::StorageResult<Verdict> check_new_tables(const NamespaceContext& ns, const core::Manifest& orphan,
                                              const core::Manifest& current) {
  for (const auto& sst : orphan.ssts_) {
    // Tables the current manifest already names are not looked up again; only additions cost a
    // request.
    const bool known = std::ranges::any_of(current.ssts_, [&](const auto& s) { return s.path_ == sst.path_; });
    if (known) continue;
    auto key = ns.paths.stored_relative_path(sst.path_);
    if (!key) return Verdict::kInvalid;
    auto head = ns.store->head(*key);
    if (!head) {
      // Only a definite not-found condemns the orphan. Any other failure leaves the question open
      // and ends the check with an error.
      if (head.error().is_not_found()) return Verdict::kInvalid;
      return std::unexpected(object_store_error(head.error()));
    }
  }
  return Verdict::kValid;
}

// The bytes of a segment the orphan names. A missing segment is created empty when `claim` is set,
// which takes its name for good so the writer that stopped can never create it, and makes the
// orphan invalid.
core::StorageResult<std::optional<base::Bytes>> segment_bytes_or_claim(const NamespaceContext& ns,
                                                                       const store::ObjectPath& key, bool claim) {
  auto got = ns.store->get(key);
  if (got) return std::optional<base::Bytes>(std::move(got->bytes));
  if (!got.error().is_not_found()) return std::unexpected(object_store_error(got.error()));
  // Without `claim` a missing segment is only reported, and nothing is written.
  if (!claim) return std::optional<base::Bytes>();
  KORVEL_ASSIGN_OR_RETURN(base::Bytes empty, encode_wal_segment({}));
  auto put = put_manifest_object(ns, key, std::move(empty));
  if (put) return std::optional<base::Bytes>();
  // Already-exists means the segment appeared between the read and the claim. Its real contents
  // are then read and judged like any other.
  if (!put.error().is_already_exists()) return std::unexpected(object_store_error(put.error()));
  auto again = ns.store->get(key);
  if (!again) return std::unexpected(object_store_error(again.error()));
  return std::optional<base::Bytes>(std::move(again->bytes));
}

bool segment_matches(const core::WalSegmentDescriptor& d, const base::Bytes& bytes) {
  // A descriptor without a checksum cannot be verified and counts as a mismatch. The checksum is
  // compared before decoding, so altered bytes are not decoded.
  if (!d.xxh3_ || *d.xxh3_ != base::xxh3_64(bytes.span())) return false;
  auto records = decode_wal_segment(d.seq_, bytes);
  // The last record must carry the descriptor's last LSN, and a segment without records is refused
  // because it has none.
  return records && !records->empty() && records->back().lsn == d.last_lsn_;
}

// Every WAL segment the orphan adds must exist under its own key and match its descriptor.
core::StorageResult<Verdict> check_new_segments(const NamespaceContext& ns, const core::Manifest& orphan,
                                                const core::Manifest& current, bool claim) {
  for (const auto& d : orphan.wal_segments_) {
    const bool known = std::ranges::any_of(current.wal_segments_, [&](const auto& s) { return s.seq_ == d.seq_; });
    if (known) continue;
    const store::ObjectPath key = store::wal_segment_path(ns.paths, d.seq_);
    // The recorded path must equal the key derived from the sequence number, since that key is the
    // one read and possibly claimed.
    if (d.path_ != key.text()) return Verdict::kInvalid;
    KORVEL_ASSIGN_OR_RETURN(std::optional<base::Bytes> bytes, segment_bytes_or_claim(ns, key, claim));
    if (!bytes || !segment_matches(d, *bytes)) return Verdict::kInvalid;
  }
  return Verdict::kValid;
}

core::StorageResult<Verdict> judge_orphan(const NamespaceContext& ns, const core::Manifest& orphan, std::uint64_t n,
                                          const core::Manifest& current, bool claim) {
  // An orphan may share the current epoch or exceed it: with the current epoch at 5, one from
  // epoch 4 is invalid, while 5 and 6 go on to the next checks.
  if (orphan.version_ != n || orphan.epoch_ < current.epoch_) return Verdict::kInvalid;
  // Tables come first because the segment check may write a claim. An orphan already ruled out by
  // its tables claims nothing.
  KORVEL_ASSIGN_OR_RETURN(Verdict tables, check_new_tables(ns, orphan, current));
  if (tables == Verdict::kInvalid) return Verdict::kInvalid;
  return check_new_segments(ns, orphan, current, claim);
}

core::StorageResult<void> adopt_orphan(const NamespaceContext& ns, const core::Manifest& orphan, std::uint64_t n) {
  const core::ManifestPointer pointer{n, orphan.epoch_, store::manifest_body_path(ns.paths, n).text()};
  base::Bytes bytes = pointer_json(pointer);
  auto put = put_manifest_object(ns, store::manifest_pointer_path(ns.paths, n), bytes);
  if (!put) {
    // A pointer already there means version `n` was installed in the meantime, so there is nothing
    // left to adopt.
    if (put.error().is_already_exists()) return {};
    return std::unexpected(object_store_error(put.error()));
  }
  // Adopted once the pointer exists; the hint is refreshed by the version installed next.
  (void)write_current_hint(ns, std::move(bytes));
  return {};
}

// The orphan check, for any body at `n` (`only_writer` unset) or only for one `only_writer` wrote.
// Returns whether the body was adopted.
core::StorageResult<bool> settle_orphan_body(const NamespaceContext& ns, const CurrentManifest& current,
                                             std::uint64_t n, bool claim,
                                             const std::optional<WriterIdentity>& only_writer) {
  // The pointer is looked up before the body is touched. A version with a pointer is installed,
  // and deleting its body would leave that pointer naming nothing.
  auto head = ns.store->head(store::manifest_pointer_path(ns.paths, n));
  if (head) return false;
  if (!head.error().is_not_found()) return std::unexpected(object_store_error(head.error()));

  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, n);
  auto body = ns.store->get(body_path);
  if (!body) {
    if (body.error().is_not_found()) return false;
    return std::unexpected(object_store_error(body.error()));
  }
  auto orphan = parse_manifest(body->bytes);
  // With `only_writer` set, a body that cannot be parsed or that carries another id or epoch stays
  // in place, as it cannot be shown to be this writer's.
  if (only_writer && (!orphan || orphan->writer_id_ != only_writer->writer_id || orphan->epoch_ != only_writer->epoch))
    return false;
  // A body that does not parse keeps this default and is deleted below.
  Verdict verdict = Verdict::kInvalid;
  if (orphan) {
    KORVEL_ASSIGN_OR_RETURN(verdict, judge_orphan(ns, *orphan, n, current.manifest, claim));
  }
  if (verdict == Verdict::kValid) {
    KORVEL_TRY(adopt_orphan(ns, *orphan, n));
    return true;
  }
  auto deleted = ns.store->delete_object(body_path);
  // Not-found counts as done, since the name is free either way.
  if (!deleted && !deleted.error().is_not_found()) return std::unexpected(object_store_error(deleted.error()));
  return false;
}

}  // namespace

core::StorageResult<void> check_orphan_body(const NamespaceContext& ns, const CurrentManifest& current,
                                            std::uint64_t n) {
  // Claiming is on because the body's writer may still be running and could otherwise create a
  // missing segment after its absence was judged.
  KORVEL_TRY(settle_orphan_body(ns, current, n, true, std::nullopt));
  return {};
}

core::StorageResult<bool> settle_own_orphan_body(const NamespaceContext& ns, const CurrentManifest& current,
                                                 const WriterIdentity& writer) {
  // Only the version right after the current one is examined, the one this writer's next commit
  // has to create. Missing segments are not claimed.
  return settle_orphan_body(ns, current, saturating_add(current.pointer.version_, 1), false, writer);
}

core::StorageResult<Takeover> manifest_maintenance(const NamespaceContext& ns) {
  std::optional<std::uint64_t> last_conflicting_base;
  int conflicts = 0;
  int orphan_checks = 0;
  for (;;) {
    // Each round reloads the current manifest, so a version installed by someone else or adopted
    // by the orphan check becomes the new base.
    KORVEL_ASSIGN_OR_RETURN(CurrentManifest current, load_current_manifest(ns));
    const std::uint64_t v = current.pointer.version_;
    const std::uint64_t b = current.manifest.epoch_;
    core::Manifest next = current.manifest.next_version(base::Uuid::new_v7());
    next.epoch_ = saturating_add(b, 1);
    // The session writes under a second id of its own; the takeover itself is presented at the
    // current epoch, which the new version then raises.
    const base::Uuid session_id = base::Uuid::new_v7();
    auto installed = commit_manifest_update(ns, WriterIdentity{session_id, b}, current, std::move(next));
    if (installed) return Takeover{std::move(*installed), WriterIdentity{session_id, saturating_add(b, 1)}};
    // Only a plain lost race is retried. A fenced error, as when another takeover has raised the
    // epoch, goes back to the caller.
    if (!installed.error().is<core::StorageError::ManifestCommitCas>()) return std::unexpected(installed.error());

    // Conflicts count only while the base stays the same, because a base that moves shows that
    // other writers are making progress. The first conflict on version 7 just records 7; later
    // ones on 7 raise the count, and one on 8 starts over.
    if (last_conflicting_base != v) {
      last_conflicting_base = v;
      conflicts = 0;
      continue;
    }
    if (++conflicts < kConflictsBeforeOrphanCheck) continue;
    const std::uint64_t blocked = saturating_add(v, 1);
    // This limit covers the whole call and is not reset when the base changes, so the loop cannot
    // go on checking orphans without end.
    if (orphan_checks == kMaxOrphanChecks) return std::unexpected(core::StorageError::orphan_manifest_body(blocked));
    ++orphan_checks;
    KORVEL_TRY(check_orphan_body(ns, current, blocked));
    // After a check the count restarts, giving the freed or adopted version a full set of attempts
    // before the next check.
    conflicts = 0;
  }
}

}  // namespace korvel::storage
