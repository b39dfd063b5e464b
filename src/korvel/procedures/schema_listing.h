// The rows of SHOW INDEXES and SHOW CONSTRAINTS, built from one manifest: what its schema and
// index declarations define. Nothing is read beyond the manifest and nothing fails.
#pragma once

#include <string>
#include <vector>

#include "korvel/core/manifest.h"
#include "korvel/core/runtime_value.h"

namespace korvel::procedures {

// "name", "type", "entityType", "labelsOrTypes", "properties": the columns of both listings.
std::vector<std::string> schema_listing_columns();

// Range indexes (the indexed property definitions), vector and full-text index declarations.
std::vector<core::Row> show_indexes_rows(const core::Manifest& manifest);

// Declared constraints, and the unique property flags no declared constraint covers.
std::vector<core::Row> show_constraints_rows(const core::Manifest& manifest);

}  // namespace korvel::procedures
