// Reading a record of the catalog JSON: an object whose keys may come in any order (unknown keys
// skipped with their values, a repeated key or a missing required key failing the document), or
// an array of the field values in declared order. Callers fill defaults before reading; only the
// fields present are read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {

struct RecordShape {
  std::string_view name;                     // "ManifestPointer": named in type errors
  std::span<const std::string_view> fields;  // declared order
  std::uint64_t required = 0;                // bit i: field i must be present in the object form
  std::size_t min_array_length = 0;          // fields the array form must give
};

// Required bits for the first `n` fields.
constexpr std::uint64_t first_fields(std::size_t n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// `read_field(index, reader)` reads the value of field `index` and returns JsonResult<void>.
template <class ReadField>
JsonResult<void> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  // Only a type error names the struct, so the text is built on that path alone.
  if (r.peek() == JsonTokenKind::BeginArray) {
    (void)r.begin_array({});  // cannot fail: the next token opens an array
    std::size_t count = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (count == shape.fields.size()) {
        return std::unexpected(r.invalid_length(count + 1, fmt::format("struct {} with {} elements", shape.name,
                                                                       shape.fields.size())));
      }
      if (auto ok = read_field(count, r); !ok) return ok;
      ++count;
    }
    if (count < shape.min_array_length) {
      return std::unexpected(r.invalid_length(
          count, fmt::format("struct {} with {} elements", shape.name, shape.min_array_length)));
    }
    return {};
  }
  if (r.peek() != JsonTokenKind::BeginObject)
    return std::unexpected(r.invalid_type(fmt::format("struct {}", shape.name)));
  (void)r.begin_object({});
  std::uint64_t seen = 0;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index] != **key) ++index;
    if (index == shape.fields.size()) {
      if (auto ok = r.skip_value(); !ok) return ok;
      continue;
    }
    if (seen & (1ULL << index)) return std::unexpected(r.duplicate_field(shape.fields[index]));
    seen |= 1ULL << index;
    if (auto ok = read_field(index, r); !ok) return ok;
  }
  const std::uint64_t missing = shape.required & ~seen;
  if (missing != 0) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (missing & (1ULL << i)) return std::unexpected(r.missing_field(shape.fields[i]));
    }
  }
  return {};
}

// A unit variant: its name as a string, or a one-key object {"Name":null}. Gives the index of
// the name in `names`.
JsonResult<std::size_t> read_unit_variant(JsonReader& r, std::span<const std::string_view> names,
                                          std::string_view expected);

// An array of records, each read by `read_one(reader)` returning JsonResult<T>.
template <class T, class ReadOne>
JsonResult<std::vector<T>> read_list(JsonReader& r, std::string_view expected, ReadOne&& read_one) {
  std::vector<T> out;
  if (auto ok = r.begin_array(expected); !ok) return std::unexpected(ok.error());
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto one = read_one(r);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

JsonResult<std::vector<std::string>> read_string_list(JsonReader& r);
// An array of integers 0..255.
JsonResult<std::vector<std::uint8_t>> read_byte_list(JsonReader& r);

// Assigns the read value to `target` or passes the error on.
template <class T, class U>
JsonResult<void> assign(T& target, JsonResult<U> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// Reads a whole document with `read(reader)`; the document must hold exactly that value.
template <class T, class Read>
JsonResult<T> read_document(std::string_view text, Read&& read) {
  auto r = JsonReader::open(text);
  if (!r) return std::unexpected(r.error());
  JsonResult<T> value = read(*r);
  if (value && !r->at_end()) return std::unexpected(r->error(JsonError::Kind::TrailingCharacters, "trailing characters"));
  return value;
}

}  // namespace korvel::core
