/*
 * Plans the single condition a cloud write can carry and explains the failure when the service
 * refuses it. put_with_mode is the entry: an Update goes through plan_update, which may read the
 * object first, while other modes map directly to a condition, and the result is handed to the
 * write callback. After a refusal the store calls condition_conflict, which may read the object
 * again to report what is there.
 */
#include "korvel/store/cloud/conditional_put.h"

#include <fmt/format.h>

#include "korvel/store/put_mode.h"

namespace korvel::store::cloud {
namespace {

// Separates "no such object" from a failed look: not-found becomes an empty optional that
// check_update can judge, while any other error is passed on, so an outage is never taken for
// absence.
Result<std::optional<ObjectMeta>> head_if_present(const HeadFn& head) {
  auto found = head();
  if (found) return std::optional<ObjectMeta>(std::move(*found));
  if (found.error().is_not_found()) return std::optional<ObjectMeta>();
  return std::unexpected(std::move(found.error()));
}

const std::optional<std::string>& field_of(const ObjectMeta& meta, AtomicField field) {
  return field == AtomicField::kETag ? meta.e_tag : meta.version;
}

// Used when an earlier attempt may have been applied: the refusal can then be the caller's own
// write seen by the retry, so neither "exists" nor "changed" could be claimed truthfully.
StoreError unknown_outcome(std::string_view store, const ObjectPath& path, const std::string& detail) {
  return StoreError::generic(std::string(store),
                             fmt::format("{}: the condition failed after a retried attempt whose outcome is unknown", detail));
}

}  // namespace

WriteCondition condition_for(const PutMode& mode) {
  if (std::holds_alternative<Create>(mode)) return {WriteCondition::Kind::kAbsent, {}};
  return {};
}

Result<PutResult> put_with_mode(const PutMode& mode, AtomicField field, const ObjectPath& path, const HeadFn& head,
                                const ConditionalWriteFn& write) {
  // Update has to be handled here, because condition_for would give it no condition at all.
  if (const auto* update = std::get_if<Update>(&mode)) {
    KORVEL_ASSIGN_OR_RETURN(auto cond, plan_update(*update, field, path, head));
    return write(cond, *update);
  }
  return write(condition_for(mode), std::nullopt);
}

Result<WriteCondition> plan_update(const Update& expected, AtomicField field, const ObjectPath& path,
                                   const HeadFn& head) {
  if (!expected.e_tag && !expected.version) return WriteCondition{};
  const std::optional<std::string>& atomic = field == AtomicField::kETag ? expected.e_tag : expected.version;
  const std::optional<std::string>& other = field == AtomicField::kETag ? expected.version : expected.e_tag;
  // Only the compared field is named, so the service can do the whole check and no read is needed.
  if (atomic && !other) return WriteCondition{WriteCondition::Kind::kMatches, *atomic};
  KORVEL_ASSIGN_OR_RETURN(auto found, head_if_present(head));
  KORVEL_TRY(check_update(expected, found, path));
  // check_update accepted a missing object, so the write must require that it is still missing.
  if (!found) return WriteCondition{WriteCondition::Kind::kAbsent, {}};
  // Pins the value just read, not the expected one. With kVersion and an expectation naming only
  // an entity tag, the tag is checked here and the generation found beside it is sent, so a change
  // after the read still fails the write.
  const std::optional<std::string>& pin = field_of(*found, field);
  if (!pin) {
    return std::unexpected(StoreError::not_implemented(
        fmt::format("conditional put of {}: the service reports no value to compare", path.text())));
  }
  return WriteCondition{WriteCondition::Kind::kMatches, *pin};
}

StoreError create_conflict(std::string_view store, const ObjectPath& path, const std::string& detail, bool ambiguous) {
  if (ambiguous) return unknown_outcome(store, path, detail);
  return StoreError::already_exists(path.text(), detail);
}

StoreError update_conflict(std::string_view store, const Update& expected, const ObjectPath& path,
                           const std::string& detail, bool ambiguous, const HeadFn& head) {
  if (ambiguous) return unknown_outcome(store, path, detail);
  auto found = head_if_present(head);
  // The look itself failed, so its own error is returned in place of a conflict that could not be
  // confirmed.
  if (!found) return found.error();
  auto checked = check_update(expected, *found, path);
  if (!checked) return checked.error();
  // What is there now matches: it changed between the write and this look.
  return StoreError::precondition(path.text(), fmt::format("CAS failed: {} (the object changed meanwhile)", detail));
}

StoreError condition_conflict(std::string_view store, const std::optional<Update>& update, const ObjectPath& path,
                              const std::string& detail, bool ambiguous, const HeadFn& head) {
  if (update) return update_conflict(store, *update, path, detail, ambiguous, head);
  return create_conflict(store, path, detail, ambiguous);
}

}  // namespace korvel::store::cloud
