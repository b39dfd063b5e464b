// The property-name rule, which keeps user properties apart from the columns the engine writes
// into node tables, and the small schema operations of the schema statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/core_error.h"
#include "korvel/core/schema.h"
#include "korvel/core/storage_error.h"

namespace korvel::core {

// Refuses (Schema error) the empty name, a "__" or "prop_" prefix, and lsn, tombstone, node_id.
Result<void> validate_property_name(std::string_view name);

// Declares `name` on `label` (creating the label's entry when absent), or adds the unique and
// indexed flags to an existing definition, leaving its type and nullability as they are.
StorageResult<void> insert_property_name(LabelMap& labels, std::string_view label, std::string_view name,
                                         DataType data_type, bool unique, bool indexed);

// "uniq_<label>_<p1>_<p2>..." (the label is followed by "_" even for no properties).
std::string unique_constraint_name(std::string_view label, const std::vector<std::string>& properties);

// Same label and the same multiset of property names (both lists sorted bytewise).
bool same_property_set(const Constraint& constraint, std::string_view label,
                       const std::vector<std::string>& properties);

const Constraint* find_constraint_by_name(const std::vector<Constraint>& constraints, std::string_view name);
const LabelDef* find_label_def(const LabelMap& labels, std::string_view label);

}  // namespace korvel::core
