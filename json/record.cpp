/*
 * Reads typed records, scalars, lists, maps and variant names straight off a Reader, with no tree
 * in between. The functions look at the next byte with peek(), which also skips whitespace, then
 * either commit to one parse or return a type error. Containers are read by begin_container(),
 * then next_element() or next_key() until it gives false, then the matching end call, since the
 * closing bracket is still unread at that point. A record read passes the cursor to the callbacks
 * in `fields`, which store the values themselves.
 */
#include "json/record.h"

#include <vector>

namespace json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";

// Takes an int because peek() returns -1 at the end of the text. Texts such as `+1` or `.5` are
// not numbers here and go on to invalid_type().
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// One `first` flag runs through all three loops, so the comma handling carries on from leading
// elements to fields to extras.
Status read_array_form(Reader& r, const RecordShape& shape, std::span<const Field> fields) {
  r.begin_container();
  bool first = true;
  for (size_t i = 0; i < shape.leading_elements; ++i) {
    ASSIGN_OR_RETURN(bool more, r.next_element(first));
    // The bracket stays unread, so the field loop below meets it again and treats the fields as
    // absent.
    if (!more) break;
    RETURN_IF_ERROR(r.skip_value());
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (more) {
      RETURN_IF_ERROR(fields[i].read(r));
      continue;
    }
    // The loop goes on because a later field may not be defaulted. With fields required,
    // defaulted, required, the text `[1]` passes index 1 and fails with "invalid length 2".
    if (fields[i].presence == Presence::kDefaulted) continue;
    (void)r.end_array();
    // The index counts fields only, not leading elements. The bracket is consumed first, so the
    // reported position includes it.
    return base::unexpected(r.error("invalid length " + std::to_string(i) + ", expected " +
                                    std::string(shape.expecting) + " with " +
                                    std::to_string(fields.size()) + " elements"));
  }
  if (shape.extra_elements_are_length_error) {
    // Counting starts at the full field count because absent defaulted fields were let through
    // above. Two fields and four values give "invalid length 4, expected 2 elements in sequence".
    size_t total = fields.size();
    for (;;) {
      ASSIGN_OR_RETURN(bool more, r.next_element(first));
      if (!more) break;
      RETURN_IF_ERROR(r.skip_value());
      ++total;
    }
    // Closing comes before the length check, so a syntax error in the array is reported ahead of a
    // wrong length.
    RETURN_IF_ERROR(r.end_array());
    if (total != fields.size()) {
      return base::unexpected(r.error("invalid length " + std::to_string(total) + ", expected " +
                                      elements_in_sequence(fields.size())));
    }
    return {};
  }
  return r.end_array();
}

Status read_object_form(Reader& r, const RecordShape& shape, std::span<const Field> fields) {
  (void)shape;
  r.begin_container();
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, r.next_key(first, scratch, key));
    if (!more) break;
    // The field count serves as "no match", being one past the last valid index.
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      RETURN_IF_ERROR(r.parse_colon());
      RETURN_IF_ERROR(r.skip_value());
      continue;
    }
    // Checked before the colon, so the field's callback never runs twice. The peek() skips
    // whitespace after the key, which moves the reported position.
    if (seen[index]) {
      (void)r.peek();
      return base::unexpected(r.error("duplicate field `" + std::string(fields[index].key) + "`"));
    }
    seen[index] = true;
    RETURN_IF_ERROR(r.parse_colon());
    RETURN_IF_ERROR(fields[index].read(r));
  }
  RETURN_IF_ERROR(r.end_object());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Runs only after the object has closed properly. Optional and defaulted fields are treated
    // alike here; they differ only in the array form.
    if (!seen[i] && fields[i].presence == Presence::kRequired) {
      return base::unexpected(r.error("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return {};
}

}  // namespace

Status read_record(Reader& r, const RecordShape& shape, std::span<const Field> fields) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c == '[') return read_array_form(r, shape, fields);
  if (c == '{') return read_object_form(r, shape, fields);
  return base::unexpected(r.invalid_type(shape.expecting));
}

Result<uint64_t> read_u64(Reader& r, std::string_view expecting) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (!starts_number(c)) return base::unexpected(r.invalid_type(expecting));
  ASSIGN_OR_RETURN(Number n, r.parse_number());
  switch (n.kind) {
    // The dereference relies on kUnsigned meaning a literal from 0 to 2^64-1. Both `-0` and
    // 18446744073709551616 are kFloat and reach the last return.
    case Number::Kind::kUnsigned: return *n.to_u64();
    case Number::Kind::kSigned:
      return base::unexpected(
          r.error("invalid value: " + describe(n) + ", expected " + std::string(expecting)));
    case Number::Kind::kFloat: break;
  }
  return base::unexpected(r.error("invalid type: " + describe(n) + ", expected " + std::string(expecting)));
}

Result<double> read_f64(Reader& r, std::string_view expecting) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (!starts_number(c)) return base::unexpected(r.invalid_type(expecting));
  ASSIGN_OR_RETURN(Number n, r.parse_number());
  return n.to_f64();
}

Result<float> read_f32(Reader& r, std::string_view expecting) {
  // Passing `expecting` on makes a type error name the float's text rather than the default of
  // read_f64.
  ASSIGN_OR_RETURN(double v, read_f64(r, expecting));
  return static_cast<float>(v);
}

Result<bool> read_bool(Reader& r) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c != 't' && c != 'f') return base::unexpected(r.invalid_type("a boolean"));
  return r.parse_bool();
}

Result<std::string> read_string(Reader& r) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c != '"') return base::unexpected(r.invalid_type("a string"));
  std::string scratch;
  ASSIGN_OR_RETURN(std::string_view s, r.parse_string(scratch));
  // The view may point into the local `scratch`, so the result must be a copy.
  return std::string(s);
}

Result<bool> read_null(Reader& r) {
  // The end of the text also gives false, which leaves the EOF error to whatever reads next. A
  // first byte `n` commits to the whole word.
  if (r.peek() != 'n') return false;
  RETURN_IF_ERROR(r.parse_null());
  return true;
}

Status read_list(Reader& r, const std::function<Status(Reader&)>& element) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c != '[') return base::unexpected(r.invalid_type("a sequence"));
  r.begin_container();
  bool first = true;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) break;
    // The callback must consume exactly one value, or next_element() starts from the wrong place.
    RETURN_IF_ERROR(element(r));
  }
  return r.end_array();
}

Status read_map(Reader& r, const std::function<Status(std::string key, Reader&)>& entry) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c != '{') return base::unexpected(r.invalid_type("a map"));
  r.begin_container();
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, r.next_key(first, scratch, key));
    if (!more) break;
    // The key may live in `scratch`, which the next next_key() overwrites, so the callback gets
    // its own string.
    std::string owned(key);
    RETURN_IF_ERROR(r.parse_colon());
    RETURN_IF_ERROR(entry(std::move(owned), r));
  }
  return r.end_object();
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out.append("one of ");
  for (size_t i = 0; i < names.size(); ++i) {
    // Exactly two names are joined by " or "; longer lists use commas. An empty list gives an
    // empty string.
    if (i) out.append(names.size() == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

Result<size_t> read_identifier(Reader& r, std::span<const std::string_view> names) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c != '"') return base::unexpected(r.invalid_type("variant identifier"));
  std::string scratch;
  ASSIGN_OR_RETURN(std::string_view name, r.parse_string(scratch));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return base::unexpected(
      r.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names)));
}

Result<size_t> read_variant(Reader& r, std::span<const std::string_view> names) {
  const int c = r.peek();
  if (c == -1) return base::unexpected(r.peek_error(kEofValue));
  if (c == '"') return read_identifier(r, names);
  if (c != '{') return base::unexpected(r.peek_error("expected value"));
  r.begin_container();
  // Reading the key directly, without next_key(), limits the object to one member. `{}` fails
  // here, as `}` cannot start a value.
  ASSIGN_OR_RETURN(size_t index, read_identifier(r, names));
  RETURN_IF_ERROR(r.parse_colon());
  const int v = r.peek();
  if (v == -1) return base::unexpected(r.peek_error(kEofValue));
  if (v != 'n') return base::unexpected(r.invalid_type("unit"));
  RETURN_IF_ERROR(r.parse_null());
  const int end = r.peek();
  // A comma after the null lands in the error below, so a second key is refused.
  if (end == '}') {
    r.advance();
    return index;
  }
  return base::unexpected(r.error(end == -1 ? "EOF while parsing an object" : "expected value"));
}

}  // namespace json
