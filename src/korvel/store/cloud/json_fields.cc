/*
 * Flattens a JSON object into maps of text without building a tree. read_json_document walks the
 * top level once, storing scalars through scalar_text and passing each object inside an array to
 * read_fields; deeper nesting is skipped. A reader error on a key or an array step gives up the
 * whole document instead of returning part of it.
 */
#include "korvel/store/cloud/json_fields.h"

#include "korvel/core/json_reader.h"

namespace korvel::store::cloud {
namespace {

using core::JsonReader;
using core::JsonTokenKind;

// A scalar as text, or nullopt (after skipping it) for anything else.
std::optional<std::string> scalar_text(JsonReader& r) {
  // Nullopt does not tell a skipped value from one that failed to read; both callers leave the
  // field out and go on to the next key.
  switch (r.peek()) {
    case JsonTokenKind::String: {
      auto s = r.read_string();
      return s ? std::optional<std::string>(std::move(*s)) : std::nullopt;
    }
    case JsonTokenKind::Number: {
      auto n = r.read_number();
      if (!n) return std::nullopt;
      switch (n->kind) {
        case core::JsonNumber::Kind::Unsigned: return std::to_string(n->u);
        case core::JsonNumber::Kind::Signed: return std::to_string(n->i);
        // Gives six decimals, so 1.5 becomes 1.500000, while the integer kinds keep all their
        // digits.
        case core::JsonNumber::Kind::Float: return std::to_string(n->f);
      }
      return std::nullopt;
    }
    default:
      (void)r.skip_value();
      return std::nullopt;
  }
}

bool read_fields(JsonReader& r, JsonFields& out) {
  if (!r.begin_object("an object")) return false;
  while (true) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) return true;
    std::string name(**key);
    if (auto v = scalar_text(r)) out[name] = std::move(*v);
  }
}

}  // namespace

std::optional<JsonDocument> read_json_document(std::string_view text) {
  auto reader = JsonReader::open(text);
  if (!reader) return std::nullopt;
  JsonReader& r = *reader;
  JsonDocument doc;
  if (!r.begin_object("an object")) return std::nullopt;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) return doc;
    std::string name(**key);
    if (r.peek() == JsonTokenKind::BeginArray) {
      if (!r.begin_array("an array")) return std::nullopt;
      std::vector<JsonFields> items;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::nullopt;
        if (!*more) break;
        if (r.peek() == JsonTokenKind::BeginObject) {
          JsonFields item;
          if (!read_fields(r, item)) return std::nullopt;
          items.push_back(std::move(item));
        } else if (!r.skip_value()) {
          return std::nullopt;
        }
      }
      // Stored even when empty, so an array of plain numbers appears under its name with no items.
      // A repeated name keeps the last array.
      doc.arrays[name] = std::move(items);
    } else if (auto v = scalar_text(r)) {
      doc.fields[name] = std::move(*v);
    }
  }
}

}  // namespace korvel::store::cloud
