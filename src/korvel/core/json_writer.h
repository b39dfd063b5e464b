// Compact JSON output appended to a caller's buffer: no white space, standard string escapes,
// integers with all their digits and floats as the shortest text that reads back exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

// A JSON string: the quotation mark, the backslash and U+0000..U+001F escaped (\b \t \n \f \r,
// the others as \u00xx in lower-case hex); everything else as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back as `v`, always with a fraction or an exponent
// (1.0, -0.0, 1e+21). `v` must be finite.
void append_json_f64(std::string& out, double v);
// As above for a 32-bit float: shortest text that reads back as the same 32-bit value.
void append_json_f32(std::string& out, float v);
void append_json_u64(std::string& out, std::uint64_t v);
void append_json_i64(std::string& out, std::int64_t v);

// Writes one document into `out`, placing the commas between members and elements itself.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { value_prefix(); out_ += '{'; open(); }
  void end_object() { close(); out_ += '}'; }
  void begin_array() { value_prefix(); out_ += '['; open(); }
  void end_array() { close(); out_ += ']'; }
  // A member key; the next value written is its value.
  void key(std::string_view name) {
    separator();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
  }

  void null() { value_prefix(); out_ += "null"; }
  void boolean(bool b) { value_prefix(); out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v) { value_prefix(); append_json_u64(out_, v); }
  void i64(std::int64_t v) { value_prefix(); append_json_i64(out_, v); }
  void f64(double v) { value_prefix(); append_json_f64(out_, v); }
  void f32(float v) { value_prefix(); append_json_f32(out_, v); }
  void string(std::string_view s) { value_prefix(); append_json_string(out_, s); }
  // Text that is already one JSON value.
  void raw_value(std::string_view json) { value_prefix(); out_ += json; }

  std::string& buffer() { return out_; }

 private:
  void value_prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separator();
  }
  void separator() {
    if (!first_.empty()) {
      if (first_.back()) {
        first_.back() = false;
      } else {
        out_ += ',';
      }
    }
  }
  void open() { first_.push_back(true); }
  void close() {
    if (!first_.empty()) first_.pop_back();
  }

  std::string& out_;
  std::vector<char> first_;  // per open container: no member or element written yet
  bool after_key_ = false;
};

}  // namespace korvel::core
