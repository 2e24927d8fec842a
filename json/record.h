// Reading typed records straight from JSON text.
//
// A record is a list of fields in declaration order. It may be written as a
// JSON object (keys in any order) or as a JSON array of its values in
// declaration order:
//
//   struct Point { uint64_t x = 0; float scale = 1.0f; };
//   json::Status read_point(json::Reader& r, Point& p) {
//     const json::Field fields[] = {
//         {"x", json::Presence::kRequired, [&](json::Reader& r) { return json::read_into(r, p.x, "u64"); }},
//         {"scale", json::Presence::kDefaulted, [&](json::Reader& r) { return json::read_into(r, p.scale); }},
//     };
//     return json::read_record(r, {"struct Point"}, fields);
//   }
//
// Rules: keys match field names byte for byte; unknown keys are skipped
// with their (well-formed) values and may repeat; a field key given twice is
// "duplicate field `{key}`" as soon as the second key is read; at the end of
// an object the first absent required field in declaration order is
// "missing field `{key}`". A short array leaves defaulted fields as they are,
// but any other field is "invalid length {index}, expected {expecting} with
// {n} elements"; a long array is "trailing characters". Anything else is
// "invalid type: {found}, expected {expecting}". Fields the input leaves out
// keep whatever the record held before, so a record starts with its
// defaults. The first error ends the read; the record is then unspecified.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace json {

enum class Presence {
  kRequired,   // must be given in either form
  kOptional,   // may be left out of an object, but not out of the array form
  kDefaulted,  // may be left out of either form
};

struct Field {
  std::string_view key;
  Presence presence;
  // Reads the field's value at the reader into the record.
  std::function<Status(Reader&)> read;
};

struct RecordShape {
  // Names the record in errors: "struct TTSConfig".
  std::string_view expecting;
  // Array form: elements before the first field, skipped unread (a tag read
  // by the caller).
  size_t leading_elements = 0;
  // Array form: when true, a long array is "invalid length {total},
  // expected {fields} elements in sequence" instead of "trailing characters".
  bool extra_elements_are_length_error = false;
};

Status read_record(Reader& r, const RecordShape& shape, std::span<const Field> fields);

// --- Values. Each reads one value or fails with "invalid type: {found},
// expected {expecting}" (or the syntax error met on the way).

// A non-negative integer literal that fits 64 bits. A negative integer is
// "invalid value: integer `-1`, expected {expecting}"; a fraction, an
// exponent or a too large integer is an invalid type (a floating point).
Result<uint64_t> read_u64(Reader& r, std::string_view expecting);
// Any number, rounded to the nearest double / float (through the double);
// beyond the float range gives an infinity.
Result<double> read_f64(Reader& r, std::string_view expecting = "f64");
Result<float> read_f32(Reader& r, std::string_view expecting = "f32");
// Expecting "a boolean" / "a string".
Result<bool> read_bool(Reader& r);
Result<std::string> read_string(Reader& r);
// True when the next value is null (consumed); false when it is anything
// else (not consumed).
Result<bool> read_null(Reader& r);
// An array, expecting "a sequence"; `element` reads each element in turn.
Status read_list(Reader& r, const std::function<Status(Reader&)>& element);
// An object, expecting "a map"; `entry` reads each value with its decoded key
// in text order (repeated keys are handed on as they come).
Status read_map(Reader& r, const std::function<Status(std::string key, Reader&)>& entry);
// A name from `names`, written as a string or as an object with exactly one
// key, the name, whose value is null. An unknown name is "unknown variant
// `{name}`, expected {one_of(names)}"; a value of another shape is "expected
// value". Returns the index of the name.
Result<size_t> read_variant(Reader& r, std::span<const std::string_view> names);
// A name from `names` written as a string only; another value is "invalid
// type: {found}, expected variant identifier".
Result<size_t> read_identifier(Reader& r, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Typed shorthands for record fields.
inline Status read_into(Reader& r, uint64_t& out, std::string_view expecting) {
  ASSIGN_OR_RETURN(out, read_u64(r, expecting));
  return {};
}
inline Status read_into(Reader& r, float& out) {
  ASSIGN_OR_RETURN(out, read_f32(r));
  return {};
}
inline Status read_into(Reader& r, double& out) {
  ASSIGN_OR_RETURN(out, read_f64(r));
  return {};
}
inline Status read_into(Reader& r, bool& out) {
  ASSIGN_OR_RETURN(out, read_bool(r));
  return {};
}
inline Status read_into(Reader& r, std::string& out) {
  ASSIGN_OR_RETURN(out, read_string(r));
  return {};
}
// null gives nothing; anything else is read by `read(r, value)`.
template <class T, class F>
Status read_optional(Reader& r, std::optional<T>& out, F&& read) {
  ASSIGN_OR_RETURN(bool is_null, read_null(r));
  if (is_null) {
    out.reset();
    return {};
  }
  T value{};
  RETURN_IF_ERROR(read(r, value));
  out = std::move(value);
  return {};
}

}  // namespace json
