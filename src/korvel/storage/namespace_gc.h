// Garbage collection of a namespace: what no current reader needs is deleted, and only what can be
// proven unreachable.
//
// Readers need the newest kRetainedVersions installed versions (the window): their bodies and
// pointers, the WAL segments they list and the table files (with every side-car sharing a table's
// id) they list. Everything older or listed by none of them goes: superseded bodies and pointers,
// the WAL segments a flush left behind, the table files of failed flushes, and the temporary files
// of puts whose process died. Three kinds of object stay although no reader needs them:
//   - the pointer of version 0 and of every version that raised the epoch: a fenced writer still
//     building on the version before it must find that pointer taken, or it would install a
//     version of its own below the newest one and believe it committed;
//   - the WAL segment with the highest sequence number, so that an open never hands out a
//     sequence number again that a slower collection may still be deleting;
//   - bodies above the newest version (a commit of another writer in flight).
//
// A collection lists the namespace first and only then checks that the collecting session's
// version is still the newest: a writer that took the namespace over after that check writes
// nothing before it installed its takeover, so nothing it writes is in the listing, and its
// takeover lists only what the newest version lists. Under a fencing conflict, or when the session
// does not know the newest version, nothing is deleted. Each deletion is one object and nothing
// deleted is needed, so a collection killed at any point leaves a namespace that opens whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/base/uuid.h"

#include "korvel/core/storage_error.h"
#include "korvel/storage/current_manifest.h"
#include "korvel/storage/namespace_context.h"

namespace korvel::storage {

// Installed versions whose bodies, pointers and listed objects are kept.
inline constexpr std::uint64_t kRetainedVersions = 8;
// Temporary files of puts younger than this are never taken for abandoned.
inline constexpr std::chrono::seconds kInterruptedPutAge{600};

struct GcOutcome {
  bool collected = false;  // false: the namespace moved on under the session, nothing was deleted
  std::size_t bodies = 0;
  std::size_t pointers = 0;
  std::size_t wal_segments = 0;
  std::size_t table_files = 0;
  std::size_t interrupted_puts = 0;
  friend bool operator==(const GcOutcome&, const GcOutcome&) = default;
};

// The table files a version lists: the ids every file of a table starts with (32 hex digits) and
// the object keys its descriptors name.
struct TableRefs {
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  std::size_t count = 0;  // descriptors
  base::Uuid last_id{};   // of the last descriptor
};

// What one version lists. A commit lists what its base lists and one segment more, so versions
// share: the tables as one object, the segments as one list of which each takes a prefix.
struct VersionRefs {
  std::shared_ptr<std::vector<std::uint64_t>> wal_segments;  // sequence numbers
  std::size_t wal_segment_count = 0;                          // the prefix this version lists
  std::shared_ptr<const TableRefs> tables;
};

// What a session's collections need to know of the window: the versions it installed itself are
// remembered as it installs them, others are read once.
class GcMemo {
 public:
  // `manifest` is installed as `version`: its references are noted, shared with those of the
  // version before it where it differs from it by a commit's segment.
  void remember(const NamespaceContext& ns, std::uint64_t version, const core::Manifest& manifest);
  const VersionRefs* find(std::uint64_t version) const;
  // Forgets every version outside [first, last].
  void keep_only(std::uint64_t first, std::uint64_t last);

  // Every pointer below this version was judged already: those left mark where an epoch began.
  std::uint64_t pointers_judged_below = 0;
  // Flushes that succeed only add tables, so table files become garbage only through a failed
  // flush, or before the session began: only then does a collection list them.
  bool tables_may_hold_garbage = true;
  // Temporary files are left only by puts whose process died, and are taken once old enough: a
  // collection looks for them at the open and then at most once per kInterruptedPutAge.
  std::chrono::steady_clock::time_point next_interrupted_put_sweep{};

 private:
  std::map<std::uint64_t, VersionRefs> refs_;
};

// Collects the namespace's garbage for the session `writer` whose installed version is
// `current`. Store failures end it early; what it deleted until then stays deleted.
core::StorageResult<GcOutcome> collect_namespace_garbage(const NamespaceContext& ns, const WriterIdentity& writer,
                                                         const CurrentManifest& current, GcMemo& memo);

}  // namespace korvel::storage
