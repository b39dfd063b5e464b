/*
 * Appends the text of one runtime value to a caller's string. A string is copied bare and a date,
 * datetime or byte string takes its plain unquoted form; every other kind is written as JSON into
 * that same string through a JsonWriter. The JSON side is recursive: write_map and write_list call
 * write_value for their members, so nested values follow the same rules at every depth. Both
 * routes share append_plain_text, so a date reads the same at the top level and inside a list,
 * apart from the quotes JSON puts around it.
 */
#include "korvel/query/result_value_text.h"

#include <fmt/format.h>

#include <cmath>
#include <span>

#include "korvel/base/base64.h"
#include "korvel/base/time.h"
#include "korvel/core/json_writer.h"

namespace korvel::query {
namespace {

using core::RuntimeKind;
using core::RuntimeValue;

void append_date(std::string& out, std::int64_t days) {
  const base::CivilDate d = base::civil_from_days(days);
  // Zero padding keeps years 0 to 9999 at four digits: day 0 gives 1970-01-01.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void append_datetime(std::string& out, std::int64_t micros) {
  constexpr std::int64_t kMicrosPerSecond = 1'000'000;
  std::int64_t seconds = micros / kMicrosPerSecond;
  std::int64_t rest = micros % kMicrosPerSecond;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // cannot be a fraction of a second. Borrowing one second corrects it: -1 microsecond first gives
  // 0 seconds and -1, then -1 second and 999999, which is 23:59:59.999999 on 1969-12-31.
  if (rest < 0) {
    seconds -= 1;
    rest += kMicrosPerSecond;
  }
  // The remainder is now 0 to 999999, so in nanoseconds it is at most 999999000 and fits the
  // unsigned 32-bit field.
  base::append_rfc3339(out, base::Timestamp{seconds, static_cast<std::uint32_t>(rest * 1000)});
}

void append_bytes(std::string& out, const core::ByteString& bytes) { out += base::base64_encode(std::span(bytes)); }

// The text of a date, datetime or byte string; false for every other kind.
bool append_plain_text(std::string& out, const RuntimeValue& v) {
  if (const auto* d = v.get_if<core::DateValue>()) return append_date(out, d->days_), true;
  if (const auto* t = v.get_if<core::DateTimeValue>()) return append_datetime(out, t->micros_), true;
  if (const auto* b = v.get_if<core::ByteString>()) return append_bytes(out, *b), true;
  return false;
}

// Python's json module writes and reads the three non-finite floats under these names.
void write_float(core::JsonWriter& w, double f) {
  // Written raw because JSON has no number for these values, and a quoted name would read back as
  // a string.
  if (std::isnan(f)) return w.raw_value("NaN");
  if (std::isinf(f)) return w.raw_value(f > 0 ? "Infinity" : "-Infinity");
  w.f64(f);
}

// Declared ahead because maps and lists hold values that may themselves be maps or lists.
void write_value(core::JsonWriter& w, const RuntimeValue& v);

void write_map(core::JsonWriter& w, const core::RuntimeMap& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    write_value(w, value);
  }
  w.end_object();
}

void write_list(core::JsonWriter& w, const core::RuntimeList& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

void write_id(core::JsonWriter& w, const core::NodeId& id) { w.string(id.to_string()); }

void write_value(core::JsonWriter& w, const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null: return w.null();
    case RuntimeKind::Bool: return w.boolean(*v.get_if<bool>());
    case RuntimeKind::Integer: return w.i64(*v.get_if<std::int64_t>());
    case RuntimeKind::Float: return write_float(w, *v.get_if<double>());
    case RuntimeKind::String: return w.string(*v.get_if<std::string>());
    case RuntimeKind::Date:
    case RuntimeKind::DateTime:
    case RuntimeKind::Bytes: {
      std::string text;
      // The result needs no check: append_plain_text returns true for exactly these three kinds.
      append_plain_text(text, v);
      return w.string(text);
    }
    case RuntimeKind::List: return write_list(w, *v.get_if<core::RuntimeList>());
    case RuntimeKind::Path: return write_list(w, v.get_if<core::PathValue>()->elements_);
    case RuntimeKind::Map: return write_map(w, *v.get_if<core::RuntimeMap>());
    case RuntimeKind::Vector: {
      // Each element as the Python float it becomes: the 32-bit value widened.
      w.begin_array();
      for (float f : *v.get_if<core::FloatVector>()) write_float(w, static_cast<double>(f));
      return w.end_array();
    }
    case RuntimeKind::Vector8: {
      // Each element is its code times the vector's one scale: code 50 with scale 0.5 is written
      // as the float 25.
      const auto& q = *v.get_if<core::Int8Vector>();
      w.begin_array();
      // Scaled in 32-bit arithmetic, as the Python value is.
      for (std::int8_t c : q.codes_) write_float(w, static_cast<double>(static_cast<float>(c) * q.scale_));
      return w.end_array();
    }
    case RuntimeKind::Node: {
      const core::NodeValue& n = *v.node_if();
      w.begin_object();
      w.key("_kind");
      w.string("node");
      w.key("id");
      write_id(w, n.id_);
      w.key("label");
      // The first label, or an empty string for a node without labels, so the key is present
      // either way.
      w.string(n.labels_.empty() ? std::string_view() : std::string_view(n.labels_.front()));
      w.key("labels");
      w.begin_array();
      for (const auto& label : n.labels_) w.string(label);
      w.end_array();
      w.key("properties");
      write_map(w, n.properties_);
      return w.end_object();
    }
    case RuntimeKind::Rel: {
      const core::RelValue& r = *v.rel_if();
      w.begin_object();
      w.key("_kind");
      w.string("rel");
      w.key("edge_type");
      w.string(r.edge_type_);
      w.key("src");
      write_id(w, r.src_);
      w.key("dst");
      write_id(w, r.dst_);
      w.key("properties");
      write_map(w, r.properties_);
      return w.end_object();
    }
  }
}

}  // namespace

void append_result_value_text(std::string& out, const RuntimeValue& value) {
  // Must come before the JSON route, which would add quotes and escapes to a string.
  if (const auto* s = value.get_if<std::string>()) {
    out += *s;
    return;
  }
  if (append_plain_text(out, value)) return;
  core::JsonWriter w(out);
  write_value(w, value);
}

}  // namespace korvel::query
