// Turning the store interface's put modes into the one condition a cloud write can carry.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "korvel/store/object_store.h"

namespace korvel::store::cloud {

struct WriteCondition {
  enum class Kind { kNone, kAbsent, kMatches };
  Kind kind = Kind::kNone;
  std::string value;  // the entity tag or generation to match, for kMatches
};

// Which field of an object the service compares in a conditional write.
enum class AtomicField { kETag, kVersion };

using HeadFn = std::function<Result<ObjectMeta>()>;

// The condition for an Update. When the expectation names only the field the service compares,
// it is sent as is; otherwise the object is read first, checked here, and pinned by its current
// value of that field, so a change in between still fails the write.
Result<WriteCondition> plan_update(const Update& expected, AtomicField field, const ObjectPath& path,
                                   const HeadFn& head);
WriteCondition condition_for(const PutMode& mode);  // Overwrite and Create only

// Called with the condition to send and, for an Update, the expectation it came from.
using ConditionalWriteFn = std::function<Result<PutResult>(const WriteCondition& cond, const std::optional<Update>& update)>;

// A put in any mode: plans the condition (reading the object through `head` when an Update needs
// it) and hands it to `write`.
Result<PutResult> put_with_mode(const PutMode& mode, AtomicField field, const ObjectPath& path, const HeadFn& head,
                                const ConditionalWriteFn& write);

// The error of a write whose condition failed. For Create: AlreadyExists, unless an earlier
// attempt of the same request may have created the object, in which case the outcome is unknown
// and said so. For Update: Precondition with the compare-and-swap text of what is there now.
StoreError create_conflict(std::string_view store, const ObjectPath& path, const std::string& detail, bool ambiguous);
StoreError update_conflict(std::string_view store, const Update& expected, const ObjectPath& path,
                           const std::string& detail, bool ambiguous, const HeadFn& head);
// The conflict of a refused conditional write: update_conflict with an expectation, create_conflict
// without.
StoreError condition_conflict(std::string_view store, const std::optional<Update>& update, const ObjectPath& path,
                              const std::string& detail, bool ambiguous, const HeadFn& head);

}  // namespace korvel::store::cloud
