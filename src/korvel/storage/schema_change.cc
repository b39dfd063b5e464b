// CREATE INDEX and CREATE CONSTRAINT ... IS UNIQUE: the checks against the schema and the data,
// then one manifest version that carries the new schema. They build no index structure: an
// indexed or unique flag in the schema is what the rest of the engine reads.
#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/core/property_names.h"
#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/writer_session.h"

namespace korvel::storage {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyKind;
using core::PropertyValue;
using core::StorageError;

// The declared type a stored value suggests; lists, maps and vectors are declared as text.
DataType inferred_type(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool: return DataType::of(DataTypeKind::Bool);
    case PropertyKind::I64: return DataType::of(DataTypeKind::Int64);
    case PropertyKind::F64: return DataType::of(DataTypeKind::Float64);
    case PropertyKind::Bytes: return DataType::of(DataTypeKind::Binary);
    case PropertyKind::Date: return DataType::of(DataTypeKind::Date32);
    case PropertyKind::DateTime: return DataType::of(DataTypeKind::TimestampMicrosUtc);
    default: return DataType::of(DataTypeKind::Utf8);
  }
}

const core::PropertyDefRepr* declared(const core::Schema& schema, std::string_view label, std::string_view property) {
  const core::LabelDef* def = core::find_label_def(schema.labels_, label);
  if (def == nullptr) return nullptr;
  for (const auto& p : def->properties_)
    if (p.name_ == property) return &p;
  return nullptr;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// One pass of the duplicate check over what `scanner` sees. Nodes lacking a property, or holding
// Null for one, take no part. The first non-null value of a single property may settle `type`.
core::StorageResult<void> check_no_duplicate(const LabelScanner& scanner, std::string_view label,
                                             const std::vector<std::string>& properties,
                                             std::optional<DataType>* type) {
  std::set<std::string> seen;
  std::optional<StorageError> duplicate;
  auto visit = [&](const core::NodeId&, const core::PropertyMap& props) {
    std::vector<const PropertyValue*> values;
    for (const auto& name : properties) {
      auto it = props.find(name);
      if (it == props.end() || it->second.is_null()) return true;
      values.push_back(&it->second);
    }
    if (type != nullptr && !type->has_value()) *type = inferred_type(*values.front());
    // Debug forms differ between kinds, so 7 and 7.0 never share a key.
    std::string key;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) key += '\x01';
      key += values[i]->debug();
    }
    if (seen.insert(std::move(key)).second) return true;
    std::string pairs;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) pairs += ", ";
      pairs += fmt::format("{}={}", properties[i], values[i]->debug());
    }
    duplicate = StorageError::precondition(fmt::format("cannot create unique constraint on {}({}): duplicate ({}) already exists",
                                                       label, joined(properties, ", "), pairs));
    return false;
  };
  KORVEL_TRY(scanner.scan(label, visit));
  if (duplicate) return std::unexpected(std::move(*duplicate));
  return {};
}

}  // namespace

core::StorageResult<void> WriterSession::create_index(std::string_view label, std::string_view property,
                                                      bool if_not_exists, const LabelScanner& committed,
                                                      const std::function<bool()>& may_commit) {
  // The statement is checked against the namespace's newest version of this session's own.
  KORVEL_TRY(settle_with_store());
  const core::Schema& schema = current_.manifest.schema_;
  if (current_.manifest.epoch_ > writer_.epoch)
    return std::unexpected(StorageError::fenced(writer_.epoch, current_.manifest.epoch_));
  const core::PropertyDefRepr* existing = declared(schema, label, property);
  if (existing != nullptr && existing->indexed_) {
    if (if_not_exists) return {};
    return std::unexpected(StorageError::precondition(fmt::format("an index on {}({}) already exists", label, property)));
  }
  DataType type = DataType::of(DataTypeKind::Utf8);
  if (existing != nullptr) {
    type = existing->data_type_;
  } else {
    auto first_value = [&](const core::NodeId&, const core::PropertyMap& props) {
      auto it = props.find(property);
      if (it == props.end() || it->second.is_null()) return true;
      type = inferred_type(it->second);
      return false;
    };
    KORVEL_TRY(committed.scan(label, first_value));
  }
  core::Schema next = schema;
  KORVEL_TRY(core::insert_property_name(next.labels_, label, property, type, false, true));
  if (may_commit && !may_commit()) return std::unexpected(StorageError::timeout());
  return commit_schema(std::move(next));
}

core::StorageResult<void> WriterSession::create_unique_constraint(std::string_view label,
                                                                  const std::vector<std::string>& properties,
                                                                  const std::optional<std::string>& name,
                                                                  bool if_not_exists, const LabelScanner& committed,
                                                                  const LabelScanner& staged,
                                                                  const std::function<bool()>& may_commit) {
  // The statement is checked against the namespace's newest version of this session's own.
  KORVEL_TRY(settle_with_store());
  const core::Schema& schema = current_.manifest.schema_;
  if (current_.manifest.epoch_ > writer_.epoch)
    return std::unexpected(StorageError::fenced(writer_.epoch, current_.manifest.epoch_));
  if (properties.empty())
    return std::unexpected(StorageError::precondition("a uniqueness constraint requires at least one property"));
  for (std::size_t i = 1; i < properties.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (properties[i] == properties[j])
        return std::unexpected(StorageError::precondition(
            fmt::format("property '{}' is listed twice in the same constraint", properties[i])));
  if (name) {
    const core::Constraint* named = core::find_constraint_by_name(schema.constraints_, *name);
    if (named != nullptr && !core::same_property_set(*named, label, properties))
      return std::unexpected(StorageError::precondition(
          fmt::format("a constraint named '{}' already exists with a different definition", *name)));
  }
  bool exists = false;
  for (const auto& c : schema.constraints_) exists = exists || core::same_property_set(c, label, properties);
  const core::PropertyDefRepr* single = properties.size() == 1 ? declared(schema, label, properties[0]) : nullptr;
  exists = exists || (single != nullptr && single->unique_);
  if (exists) {
    if (if_not_exists) return {};
    return std::unexpected(StorageError::precondition(
        fmt::format("a uniqueness constraint on {}({}) already exists", label, joined(properties, ", "))));
  }

  std::optional<DataType> type;
  if (single != nullptr) type = single->data_type_;
  std::optional<DataType>* infer = properties.size() == 1 ? &type : nullptr;
  KORVEL_TRY(check_no_duplicate(committed, label, properties, infer));
  // The pending batch would be committed under the new schema without another check, so it is
  // checked here as well: the constraint then holds whether the batch is committed or discarded.
  if (!batch_.empty()) KORVEL_TRY(check_no_duplicate(staged, label, properties, nullptr));

  core::Schema next = schema;
  if (properties.size() == 1) {
    KORVEL_TRY(core::insert_property_name(next.labels_, label, properties[0],
                                          type.value_or(DataType::of(DataTypeKind::Utf8)), true, false));
  }
  next.constraints_.push_back(core::Constraint{name ? *name : core::unique_constraint_name(label, properties),
                                               std::string(label), properties, core::ConstraintKind::Unique});
  if (may_commit && !may_commit()) return std::unexpected(StorageError::timeout());
  return commit_schema(std::move(next));
}

core::StorageResult<void> WriterSession::commit_schema(core::Schema schema) {
  core::Manifest next = current_.manifest.next_version(writer_.writer_id);
  next.schema_ = std::move(schema);
  KORVEL_TRY(settle_with_store());
  auto installed = commit_manifest_update(ns_, writer_, current_, std::move(next));
  if (!installed) {
    unsettled_ = true;
    return std::unexpected(std::move(installed.error()));
  }
  set_current(std::move(*installed));
  if (read_handles_.clear_table_memo) read_handles_.clear_table_memo();
  // Keys the index learned were checked under the old schema; it rebuilds from scans on demand.
  unique_index_->clear();
  return {};
}

}  // namespace korvel::storage
