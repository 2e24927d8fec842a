// A strict JSON reader over UTF-8 text.
//
// `Reader` is a cursor over one text. It reads values piece by piece, so a
// caller can read records straight from the text without building a tree
// (json/record.h does that) or build a tree (json/value.h does that). Both
// share the grammar and the error texts below.
//
//   json::Reader r(text);
//   if (r.peek() == '[') { r.advance(); bool first = true; ... r.next_element(first) ... }
//
// Every error carries the position where reading stopped: the line counted
// from 1 and the column in bytes within that line, counting the bytes
// consumed so far on it (0 before the first byte of a line). Errors found on
// the next, not yet consumed byte count that byte too.
//
// The grammar is strict JSON: no comments, no trailing commas, string keys,
// whitespace is space, tab, line feed and carriage return only (a byte-order
// mark is not whitespace). Strings must be valid UTF-8; escapes must name
// valid code points (surrogates only in proper pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace json {

struct Position {
  uint64_t line = 0;    // from 1; 0 means "no position"
  uint64_t column = 0;  // bytes within the line
};

class [[nodiscard]] Error {
 public:
  Error(std::string message, Position position)
      : message_(std::move(message)), position_(position) {}

  // The message without the position, e.g. "expected `:`".
  const std::string& message() const { return message_; }
  Position position() const { return position_; }
  // "{message} at line {line} column {column}"; the message alone when the
  // error has no position.
  std::string to_string() const;

 private:
  std::string message_;
  Position position_;
};

template <class T>
using Result = base::Expected<T, Error>;
using Status = base::Expected<void, Error>;

// A JSON number as written. The text is borrowed from the reader's input.
struct Number {
  enum class Kind {
    kUnsigned,  // integer literal from 0 to 2^64-1
    kSigned,    // negative integer literal from -2^63 to -1
    kFloat,     // anything else: fraction, exponent, "-0", or an integer too big
  };
  std::string_view text;
  Kind kind = Kind::kUnsigned;

  // Exact conversions: nothing when the number is not an integer literal in
  // range.
  std::optional<uint64_t> to_u64() const;
  std::optional<int64_t> to_i64() const;
  // Nearest double (numbers beyond the double range never get here: the
  // reader refuses them). Tiny numbers become a zero of their sign.
  double to_f64() const;
  // Nearest float through the double value; beyond float range gives the
  // infinity of the number's sign.
  float to_f32() const;
};

// Texts for error messages describing what was found.
// "integer `5`", "integer `-5`" or "floating point `8.0`".
std::string describe(const Number& n);
// "string \"...\"" with the string quoted as by `quote`.
std::string describe_string(std::string_view s);
// Writes bytes between double quotes: `"` and `\` get a backslash; tab, line
// feed, carriage return and NUL are \t \n \r \0; other control, format,
// separator, combining and private-use characters are \u{hex}; bytes that
// are not UTF-8 are \xHH. Everything else is written as is.
std::string quote(std::string_view bytes);
// "[a, b]" with each item written as by `quote`.
std::string quote_list(std::span<const std::string> items);
// The shortest text that reads back as `v`: "8.0", "0.001", "1e-7",
// "1.8446744073709552e19", "NaN", "inf", "-inf".
std::string format_double(double v);

class Reader {
 public:
  // The text must outlive the reader and everything it returns. Lines are
  // counted from `first_line`.
  explicit Reader(std::string_view text, uint64_t first_line = 1);

  // --- Position, re-reading, errors.
  size_t offset() const { return pos_; }
  // Moves to an offset, so that a value can be read twice; line counting
  // follows. REQUIRES: offset <= text size.
  void seek(size_t offset);
  std::string_view text() const { return text_; }
  Position position() const { return position_at(pos_); }
  // Position including the next byte (as when that byte is the problem).
  Position peek_position() const { return position_at(pos_ < text_.size() ? pos_ + 1 : pos_); }
  // Line and 1-based column of the next byte, in constant time. Valid
  // right after peek().
  Position next_byte_position() const { return Position{line_, pos_ - line_start_ + 1}; }
  Error error(std::string message) const { return Error(std::move(message), position()); }
  Error peek_error(std::string message) const { return Error(std::move(message), peek_position()); }

  // --- Scanning.
  // Skips whitespace; returns the next byte (0..255) without consuming it,
  // or -1 at the end of the text.
  int peek();
  // Consumes one byte. REQUIRES: not at the end.
  void advance() { ++pos_; }
  // Succeeds when only whitespace remains, else "trailing characters".
  Status end();

  // --- Scalars. Each expects its first byte to be next (after peek()).
  // "null", "true", "false"; the word is consumed.
  Status parse_null();
  Result<bool> parse_bool();
  Result<Number> parse_number();
  // Decodes a string. The result points into the text when the string has no
  // escapes, else into `scratch` (overwritten).
  Result<std::string_view> parse_string(std::string& scratch);
  // Reads and discards any value, checking it fully. Needs no recursion and
  // has no depth limit.
  Status skip_value();
  // The error for a value of the wrong type at the current position:
  // "invalid type: {found}, expected {expected}". A scalar is consumed to
  // describe it (its own syntax error is returned if it is malformed); a
  // container is described as "map"/"sequence" unread. Gives "expected
  // value" when no value can start here and "EOF while parsing a value" at
  // the end.
  Error invalid_type(std::string_view expected);

  // --- Containers. begin_container() consumes the '[' or '{' seen by peek().
  void begin_container() { ++pos_; }
  // Array: true when another element follows (positioned at it), false at
  // the closing bracket (not consumed). `first` starts true.
  Result<bool> next_element(bool& first);
  // Consumes the closing bracket; "trailing characters" for more elements.
  Status end_array();
  // Object: true with the decoded key when another member follows (the
  // colon not yet read), false at the closing brace (not consumed). The
  // key's position (as next_byte_position()) goes to `key_position` if given.
  Result<bool> next_key(bool& first, std::string& scratch, std::string_view& key,
                        Position* key_position = nullptr);
  Status parse_colon();
  Status end_object();

 private:
  Position position_at(size_t index) const;
  void skip_whitespace();
  Status parse_ident(std::string_view rest);
  Status parse_escape(std::string& out);
  Result<uint32_t> decode_hex4();
  Status skip_scalar(int c);

  std::string_view text_;
  size_t pos_ = 0;
  // Newlines are counted as whitespace is skipped: `line_` is the line that
  // starts at `line_start_`.
  uint64_t line_;
  size_t line_start_ = 0;
  uint64_t first_line_;
};

}  // namespace json
