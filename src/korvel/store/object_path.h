// A location in an object store: non-empty parts joined by "/", each part in its encoded form.
// The encoder below is the only way raw text becomes a path, so a key is escaped exactly once and
// no part can be "." or ".." or hold a "/".
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::store {

// Encodes one raw piece of a key as a path part: "." and ".." become "%2E" and "%2E%2E"; control
// bytes, DEL, bytes of 0x80 and above and the characters "#%*/<>?[\]^`{|}~ become "%" and two
// upper-case hex digits. The piece must not be empty.
std::string encode_path_part(std::string_view piece);

// True when `part` is something encode_path_part can produce.
bool is_encoded_path_part(std::string_view part);

class ObjectPath {
 public:
  // The root of the store (no parts): the prefix that lists everything.
  ObjectPath() = default;

  // Splits raw `text` at "/", drops empty pieces and encodes each piece.
  static ObjectPath from_text(std::string_view text);
  // Encodes `segments` as if joined with "/" (a segment may itself hold "/").
  static ObjectPath from_segments(const std::vector<std::string_view>& segments);
  // Reads a path that is already encoded (a key listed by a store, or a key text kept in a stored
  // document); refuses text the encoder could not have produced instead of escaping it again.
  static std::optional<ObjectPath> parse(std::string_view encoded);

  // This path with the raw `text` appended (split and encoded like from_text).
  ObjectPath join(std::string_view text) const;

  const std::string& text() const { return text_; }
  bool is_root() const { return text_.empty(); }
  std::vector<std::string_view> parts() const;
  // The last part; empty for the root.
  std::string_view file_name() const;

  // True when this path lies strictly below `prefix`, part by part ("a/bc" is not below "a/b").
  bool is_below(const ObjectPath& prefix) const;
  // The parts after `prefix`, when this path is below it.
  std::optional<std::vector<std::string_view>> parts_below(const ObjectPath& prefix) const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend std::strong_ordering operator<=>(const ObjectPath& a, const ObjectPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace korvel::store
