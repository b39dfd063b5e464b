/*
 * Turns storage errors into text and attaches object names to them. Both text forms visit the
 * variant held by StorageError: display gives the sentence for users, debug gives the variant name
 * with its fields, and errors nested in Json and Core render themselves. at_object works on the
 * value instead, rebuilding a Corrupted or Invariant error so that its later text names the stored
 * object. Nothing here changes an existing error in place.
 */
#include "korvel/core/storage_error.h"

#include <fmt/format.h>

#include "korvel/core/debug_text.h"

namespace korvel::core {
namespace {

// Merges several lambdas into one visitor. The using declaration brings their call operators into
// one overload set, without which a call would be ambiguous between the bases. Since std::visit
// needs a match for every alternative, adding a variant without a lambda in both display and debug
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string StorageError::display() const {
  return std::visit(
      Overloaded{
          [](const ObjectStore& e) { return fmt::format("object store error: {}", e.message_); },
          [](const Path& e) { return fmt::format("invalid object store path: {}", e.message_); },
          [](const Json& e) { return fmt::format("json error: {}", e.error_.display()); },
          [](const Io& e) { return fmt::format("io error: {}", e.message_); },
          [](const ManifestCommitCas& e) {
            // A writer that expected version 5 and met 6 reads "expected version 5, found 6"; both
            // numbers are kept so the message shows how far the pointer had moved.
            return fmt::format("manifest commit lost CAS race; expected version {}, found {}",
                               e.expected_, e.found_);
          },
          [](const PointerResolveStale&) {
            return std::string("manifest pointer resolution is temporarily stale; retry");
          },
          [](const Precondition& e) { return fmt::format("precondition failed: {}", e.message_); },
          [](const Timeout&) { return std::string("read query exceeded its deadline"); },
          [](const ManifestNotFound& e) {
            return fmt::format("manifest version {} not found", e.version_);
          },
          [](const Fenced& e) {
            return fmt::format("writer fenced: local epoch {}, current epoch {}", e.mine_, e.current_);
          },
          [](const OrphanManifestBody& e) {
            return fmt::format(
                "orphan manifest body blocks claim: a body exists at version {} but the pointer "
                "never advanced to it",
                e.version_);
          },
          [](const Corrupted& e) {
            return fmt::format("corrupted artefact at {}: {}", e.path_, e.detail_);
          },
          [](const Invariant& e) { return fmt::format("invariant violation: {}", e.message_); },
          [](const Core& e) { return fmt::format("core error: {}", e.error_.display()); },
      },
      value_);
}

// Variants with named fields go through debug_struct, those with a single unnamed value through
// debug_tuple, and those without data are just their name. Text is quoted by debug_quote while
// numbers are not. The pretty flag is passed on to a nested core error, but the JSON error's debug
// is called without it.
std::string StorageError::debug(bool pretty) const {
  auto num = [](std::uint64_t v) { return std::to_string(v); };
  return std::visit(
      Overloaded{
          [&](const ObjectStore& e) { return debug_tuple("ObjectStore", {debug_quote(e.message_)}, pretty); },
          [&](const Path& e) { return debug_tuple("Path", {debug_quote(e.message_)}, pretty); },
          [&](const Json& e) { return debug_tuple("Json", {e.error_.debug()}, pretty); },
          [&](const Io& e) { return debug_tuple("Io", {debug_quote(e.message_)}, pretty); },
          [&](const ManifestCommitCas& e) {
            return debug_struct("ManifestCommitCas",
                                {{"expected", num(e.expected_)}, {"found", num(e.found_)}}, pretty);
          },
          [](const PointerResolveStale&) { return std::string("PointerResolveStale"); },
          [&](const Precondition& e) {
            return debug_tuple("Precondition", {debug_quote(e.message_)}, pretty);
          },
          [](const Timeout&) { return std::string("Timeout"); },
          [&](const ManifestNotFound& e) { return debug_tuple("ManifestNotFound", {num(e.version_)}, pretty); },
          [&](const Fenced& e) {
            return debug_struct("Fenced", {{"mine", num(e.mine_)}, {"current", num(e.current_)}}, pretty);
          },
          [&](const OrphanManifestBody& e) {
            return debug_struct("OrphanManifestBody", {{"version", num(e.version_)}}, pretty);
          },
          [&](const Corrupted& e) {
            return debug_struct("Corrupted",
                                {{"path", debug_quote(e.path_)}, {"detail", debug_quote(e.detail_)}},
                                pretty);
          },
          [&](const Invariant& e) { return debug_tuple("Invariant", {debug_quote(e.message_)}, pretty); },
          [&](const Core& e) { return debug_tuple("Core", {e.error_.debug(pretty)}, pretty); },
      },
      value_);
}

StorageError at_object(StorageError e, std::string_view key) {
  // A reader given no key of its own names nothing.
  if (key.empty() || (key.starts_with('<') && key.ends_with('>'))) return e;
  // The pointer refers into e, which is this function's own copy, so it stays valid until the
  // return; the rebuilt error takes copies of the strings.
  if (const auto* c = e.get_if<StorageError::Corrupted>()) {
    const std::string_view path = c->path_;
    // With key "t/1.sst", damage at "<edges>" or at an empty path is renamed to "t/1.sst" and
    // keeps its detail. Damage already at "t/2.sst" is more exact and stays as it is.
    if (path.empty() || (path.starts_with('<') && path.ends_with('>'))) return StorageError::corrupted(std::string(key), c->detail_);
    return e;
  }
  if (const auto* i = e.get_if<StorageError::Invariant>()) {
    // Keeps the prefix from being added twice when an error passes through here again with the
    // same key: "t/1.sst: bad count" already contains "t/1.sst" and is returned as it is.
    if (i->message_.find(key) != std::string::npos) return e;
    return StorageError::invariant(fmt::format("{}: {}", key, i->message_));
  }
  return e;
}

}  // namespace korvel::core
