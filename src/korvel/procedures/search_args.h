// Reading the options of the search procedures: the single map argument, the metric, query
// vectors, counts and the text property names. Every failure is an argument error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/index_descriptors.h"
#include "korvel/core/runtime_value.h"
#include "korvel/cypher/expr.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"

namespace korvel::procedures {

// The option map of a call with exactly one argument, evaluated against an empty row.
exec::ExecResult<core::RuntimeMap> single_map_arg(std::string_view display_name,
                                                  const std::vector<cypher::Expr>& arguments,
                                                  const exec::Params& params);

// Absent: cosine. A string, ASCII case ignored: cosine, dot or dot_product, euclidean or l2.
exec::ExecResult<core::VectorMetric> parse_metric_arg(const core::RuntimeValue* value);

// A list of integers and floats (each to the nearest float), a Vector (copied) or a Vector8
// (code x scale); nothing for any other value, null included.
std::optional<core::FloatVector> vector_arg(const core::RuntimeValue& value);

// The value under `key`, or null when the map has no such key.
const core::RuntimeValue* option(const core::RuntimeMap& options, std::string_view key);

// An integer of 0 or more under `key`, `fallback` when absent; otherwise `message` fails.
exec::ExecResult<std::optional<std::uint64_t>> non_negative_option(const core::RuntimeMap& options,
                                                                   std::string_view key,
                                                                   std::optional<std::uint64_t> fallback,
                                                                   const std::string& message);

// A string under `key`; otherwise (absent included) `message` fails.
exec::ExecResult<std::string> string_option(const core::RuntimeMap& options, std::string_view key,
                                            const std::string& message);

// `text_properties` (a non-empty list of strings, read first) or `text_property` (one string);
// `display_name` prefixes the messages and `missing_message` is the one for neither key.
exec::ExecResult<std::vector<std::string>> parse_text_properties(const core::RuntimeMap& options,
                                                                 std::string_view display_name,
                                                                 const std::string& missing_message);

// a x b, at the largest unsigned 64-bit value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace korvel::procedures
