// The constraint checks a node write passes before it is staged: uniqueness of one property or of
// a combination of properties within a label, NOT NULL, and the dimension of vectors a declared
// vector index covers. They read the schema and vector indexes of the session's current manifest,
// answer uniqueness from the unique index, and fall back to comparing values during a label scan
// where a value has no index key. A failed check changes nothing but the index entries it built.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvel/core/manifest.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/unique_index.h"
#include "korvel/storage/unique_index_probe.h"

namespace korvel::storage {

class WriterSession;

// What the uniqueness checks read and keep. Built per call by the caller, who holds the session
// lock for the whole check.
struct ConstraintScope {
  const core::Manifest& manifest;
  UniqueIndex& unique_index;
  const LabelScanner& scanner;
};

// The session's current manifest and unique index, with `scanner` for the fallback scans.
ConstraintScope constraint_scope(WriterSession& session, const LabelScanner& scanner);

// Why a check refused a write: a broken constraint (its message), or a scan that failed. The
// write executor reports the first as its constraint-violation error and the second as its
// storage error.
class ConstraintFailure {
 public:
  struct Violation {
    std::string message_;
    friend bool operator==(const Violation&, const Violation&) = default;
  };
  using Variant = std::variant<Violation, core::StorageError>;

  ConstraintFailure(core::StorageError e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  static ConstraintFailure violation(std::string message) { return ConstraintFailure(Violation{std::move(message)}); }

  const Variant& value() const { return value_; }
  // The violation's message; none for a storage failure.
  const std::string* violation_message() const;
  // "constraint violation: {}" with the message, or "storage: {}" with the storage error's text.
  std::string display() const;
  friend bool operator==(const ConstraintFailure&, const ConstraintFailure&) = default;

 private:
  explicit ConstraintFailure(Violation v) : value_(std::move(v)) {}
  Variant value_;
};

template <class T>
using ConstraintResult = std::expected<T, ConstraintFailure>;

// ---- Uniqueness.

// The Python node upserts: every single-property rule of the node's labels (Null values count),
// then every composite rule, the node's own id never counting as a holder. On a refusal, the
// message: "{label}.{prop} = {value} already exists (unique constraint)", "({pairs}) already
// exists (composite unique constraint on {label})", or "storage: {}" when a scan failed.
std::expected<void, std::string> check_upsert_constraints(const ConstraintScope& scope, const core::NodeId& id,
                                                          std::span<const std::string> labels,
                                                          const core::PropertyMap& properties);

// Another node of `label` (not `exclude`) whose `property` equals `value`, if any.
core::StorageResult<std::optional<core::NodeId>> check_unique_property(const ConstraintScope& scope,
                                                                       std::string_view label,
                                                                       std::string_view property,
                                                                       const core::PropertyValue& value,
                                                                       const std::optional<core::NodeId>& exclude);

// A property set on an existing node: checked for every one of `labels` that declares it unique.
ConstraintResult<void> check_unique_single(const ConstraintScope& scope, const core::NodeId& node,
                                           std::span<const std::string> labels, std::string_view property,
                                           const core::PropertyValue& value);

// Every composite constraint (two or more properties) on one of `labels` for which `properties`
// holds every property with a value other than Null.
ConstraintResult<void> check_composite_unique(const ConstraintScope& scope, std::span<const std::string> labels,
                                              const core::PropertyMap& properties,
                                              const std::optional<core::NodeId>& exclude);

// ---- Values of one write.

// Every property a label of `labels` declares non-nullable must be present and not Null;
// `properties` absent counts as no properties.
ConstraintResult<void> check_not_null(const core::Manifest& manifest, std::span<const std::string> labels,
                                      const core::PropertyMap* properties);

// Every vector index on one of `labels` (only those on a property in `changed`, when given) and
// whose property the write sets to a non-Null value: the value must be a vector, or a list of
// numbers, of the declared dimension. A list that passes is rewritten into a 32-bit float vector.
ConstraintResult<void> check_vector_dimension(const core::Manifest& manifest, std::span<const std::string> labels,
                                              core::PropertyMap& properties,
                                              std::optional<std::span<const std::string>> changed);

// Equal kinds and equal values: floats as IEEE values (NaN equals nothing, -0.0 equals 0.0), an
// I64 never equal to an F64, lists and maps element by element.
bool property_values_equal(const core::PropertyValue& a, const core::PropertyValue& b);

}  // namespace korvel::storage
