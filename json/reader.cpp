/*
 * Reads JSON through a cursor over text it does not own, and formats numbers and strings for error
 * messages. A caller looks at the next byte with peek(), which skips whitespace, and then calls
 * the parser for that kind of value; the scalar parsers rely on standing at its first byte.
 * Containers are read by repeating next_element() or next_key() until it returns false, then
 * consuming the bracket with end_array() or end_object(). Valid tokens contain no raw newline, so
 * skipping whitespace and seeking are enough to keep the line count that error positions start
 * from. skip_value() drives these same steps without building anything.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/utf8.h"

namespace json {

namespace {

// Which of these is reported depends on what was being waited for: "[1" ends inside a list, while
// "[1," ends where a value is due.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";

// Takes an int so that peek()'s -1 for the end of the text can be passed in; it is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters written as \u{..} by quote(): control, format, line and
// paragraph separators, common combining marks, variation selectors,
// non-characters and private use.
bool needs_unicode_escape(uint32_t cp) {
  struct Range { uint32_t lo, hi; };
  // The ranges must stay in ascending order without overlap, since the search gives up at the
  // first one that begins above the character. U+00E9 lies past 0xAD and below 0x300, so it stops
  // there with false.
  static constexpr Range kRanges[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x300, 0x36F},
      {0x483, 0x489},     {0x591, 0x5BD},     {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
      {0x20D0, 0x20FF},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

// Rough decimal magnitude of a number literal: the power of ten of its
// first non-zero digit (saturating). Used only to tell overflow from
// underflow when the exact conversion reports a range error.
int64_t decimal_magnitude(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  int64_t int_digits = 0;  // digits before the point, after the first non-zero
  int64_t lead = 0;        // zeros after the point before the first non-zero
  bool seen = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (seen) continue;
      if (t[i] != '0') seen = true; else ++lead;
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // Once the exponent has reached a billion, further digits are dropped. It therefore stays
      // below 10^10, and the sum at the end cannot overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // With no digit other than zero there is no leading digit to measure; the lowest value puts the
  // literal on the underflow side.
  if (!seen) return std::numeric_limits<int64_t>::min();
  // For 123.4e5 there are three integer digits, so 2 + 5 = 7. For 0.00012 there are three zeros
  // after the point, so -(3 + 1) = -4.
  return (int_digits > 0 ? int_digits - 1 : -(lead + 1)) + exp;
}

// Converts a validated literal; false when it exceeds the double range.
bool literal_to_double(std::string_view t, double* out) {
  const bool negative = !t.empty() && t[0] == '-';
  // The sign is taken off here and put back at the end, so that -0 and a negative value that
  // underflows keep it.
  const char* first = t.data() + (negative ? 1 : 0);
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v, std::chars_format::general);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // The double range ends near 1e308 at the top and far below 1 at the bottom, so the sign of
    // the magnitude is enough to tell which end was passed. 1e400 is rejected, while 1e-400
    // becomes 0.
    if (decimal_magnitude(t) > 0) return false;
    v = 0.0;
  } else if (ec != std::errc() || std::isinf(v)) {
    if (std::isinf(v)) return false;
    v = 0.0;
  }
  *out = negative ? -v : v;
  return true;
}

}  // namespace

std::string Error::to_string() const {
  if (position_.line == 0) return message_;
  return message_ + " at line " + std::to_string(position_.line) + " column " +
         std::to_string(position_.column);
}

// Gives a value for literals classed as unsigned and nothing for 8.0 or -0, which are floats even
// though their values are whole.
std::optional<uint64_t> Number::to_u64() const {
  if (kind != Kind::kUnsigned) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// An unsigned literal is accepted if it also fits int64_t. from_chars reports the range error for
// 18446744073709551615, which turns into nullopt.
std::optional<int64_t> Number::to_i64() const {
  if (kind == Kind::kFloat) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

double Number::to_f64() const {
  double v = 0;
  // parse_number() already refuses literals this large, so infinity can arise here just for a
  // Number built in some other way.
  if (!literal_to_double(text, &v)) {
    const bool negative = !text.empty() && text[0] == '-';
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return v;
}

// The value passes through double, so 1e39, which double can hold, ends up as infinity in float
// without an error.
float Number::to_f32() const { return static_cast<float>(to_f64()); }

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // Their placement is then redone below: 123456.789 arrives as 1.23456789e+05.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  // The number of zeros missing between the last digit and the point; when negative, the point
  // falls among the digits or before them. 100 has the single digit 1 and kk = 3, so k = 2.
  const int k = kk - length;
  std::string out = sign;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // For 123456.789 kk is 6, which splits the nine digits into 123456 and 789.
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // For 0.0001 kk is -3, which puts three zeros between the point and the digit.
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // One digit takes no point: 1e-6 has kk = -5 and is written with exponent kk - 1 = -6.
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Integers are shown as they were written, floats by value, so 1E2 reads as 100.0 and -0 as -0.0.
std::string describe(const Number& n) {
  if (n.kind == Number::Kind::kFloat) return "floating point `" + format_double(n.to_f64()) + "`";
  return "integer `" + std::string(n.text) + "`";
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = base::utf8::decode(s, i, &cp);
    if (len == 0) {
      // A byte that does not start a valid sequence is written on its own, and decoding resumes at
      // the very next byte, so valid text after it is kept.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string quote_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote(items[i]);
  }
  return out + "]";
}

std::string describe_string(std::string_view s) { return "string " + quote(s); }

Reader::Reader(std::string_view text, uint64_t first_line)
    : text_(text), line_(first_line), first_line_(first_line) {}

// Moves the cursor to any offset up to the text's length and brings the line count along. The scan
// begins at the start of the current line, the place line_ is known to describe, or at the start
// of the text when the target lies before that. The cost therefore grows with the distance.
void Reader::seek(size_t offset) {
  pos_ = offset;
  size_t from = line_start_;
  if (offset < line_start_) {
    line_ = first_line_;
    line_start_ = 0;
    from = 0;
  }
  for (size_t i = from; i < offset; ++i) {
    if (text_[i] == '\n') ++line_, line_start_ = i + 1;
  }
}

// Finds a position without moving the cursor. It scans for newlines itself because the index may
// lie beyond one that line_ has not counted, as with a raw newline in a string. The column is the
// number of bytes between the line start and the index, so a two-byte character counts twice.
Position Reader::position_at(size_t index) const {
  uint64_t line = line_;
  size_t start = line_start_;
  if (index < line_start_) line = first_line_, start = 0;
  for (size_t i = start; i < index; ++i) {
    if (text_[i] == '\n') ++line, start = i + 1;
  }
  return Position{line, index - start};
}

void Reader::skip_whitespace() {
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      // line_ and line_start_ have to change together, since seek() and position_at() resume
      // counting from the pair.
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

int Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return -1;
  // The cast keeps bytes from 0x80 up positive, so that none of them can be mistaken for the -1
  // that means the end.
  return static_cast<unsigned char>(text_[pos_]);
}

Status Reader::end() {
  if (peek() != -1) return base::unexpected(peek_error("trailing characters"));
  return {};
}

// Each byte is consumed before it is compared, so the error column includes the wrong one: "nux"
// fails at column 3. What follows the word is not examined; in "nullx" the x is left for the next
// call to reject.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return base::unexpected(error(kEofValue));
    if (text_[pos_++] != expected) return base::unexpected(error("expected ident"));
  }
  return {};
}

Status Reader::parse_null() {
  ++pos_;
  return parse_ident("ull");
}

Result<bool> Reader::parse_bool() {
  // The caller must have seen t or f here; any byte other than t is taken as the start of "false".
  const bool value = text_[pos_] == 't';
  ++pos_;
  RETURN_IF_ERROR(parse_ident(value ? "rue" : "alse"));
  return value;
}

Result<Number> Reader::parse_number() {
  const size_t start = pos_;
  const size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return base::unexpected(error(kEofValue));
  const char first = text_[pos_++];
  uint64_t value = 0;
  bool overflow = false;
  if (first == '0') {
    // The second digit is left unread and the error points at it: "01" fails at column 2.
    if (pos_ < n && is_digit(text_[pos_])) return base::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    value = static_cast<uint64_t>(first - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests whether value * 10 + d would pass the uint64_t maximum without computing it. After
      // 1844674407370955161, the digit 5 still fits, while for 6 the quotient is
      // 1844674407370955160 and the check trips. Digits are still consumed afterwards, because the
      // literal is kept as text.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++pos_;
    }
  } else {
    return base::unexpected(error("invalid number"));
  }
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    const size_t digits = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    // JSON requires a digit after the point. "1.e5" is an invalid number at the e, whereas "1."
    // counts as input that ended too early.
    if (pos_ == digits) {
      return base::unexpected(peek_error(pos_ < n ? "invalid number" : kEofValue));
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return base::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_++])) return base::unexpected(error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  Number num{text_.substr(start, pos_ - start), Number::Kind::kFloat};
  // Integer literals outside these two cases remain floats: those too large for uint64_t, those
  // below -2^63, and -0, whose sign an integer would lose. The bound 2^63 lets the smallest
  // int64_t through.
  if (integer && !overflow) {
    if (!negative) {
      num.kind = Number::Kind::kUnsigned;
    } else if (value != 0 && value <= uint64_t{1} << 63) {
      num.kind = Number::Kind::kSigned;
    }
  }
  // The integer kinds are below 2^64 and cannot exceed a double, so the range check is needed for
  // floats alone. An integer literal of 400 digits is among them and is refused here.
  if (num.kind == Number::Kind::kFloat) {
    double ignored;
    if (!literal_to_double(num.text, &ignored)) return base::unexpected(error("number out of range"));
  }
  return num;
}

Result<uint32_t> Reader::decode_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return base::unexpected(error(kEofString));
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) return base::unexpected(error("invalid escape"));
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return v;
}

// Entered just after the backslash. Appends the decoded character to out, and leaves out as it was
// on an error.
Status Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return base::unexpected(error(kEofString));
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return base::unexpected(error("invalid escape"));
  }
  ASSIGN_OR_RETURN(uint32_t cp, decode_hex4());
  // A low surrogate is valid only as the second half of a pair, which is read further down, so one
  // met first is an error.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return base::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return base::unexpected(error(kEofString));
      if (text_[pos_++] != expected) return base::unexpected(error("unexpected end of hex escape"));
    }
    ASSIGN_OR_RETURN(uint32_t low, decode_hex4());
    if (low < 0xDC00 || low > 0xDFFF) {
      return base::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  base::utf8::append(out, cp);
  return {};
}

// Returns the string's contents, consuming both quotes. Without escapes the result is a slice of
// the input and scratch is not touched; with one it is a view of scratch, good until scratch next
// changes. Callers that keep the string longer have to copy it.
Result<std::string_view> Reader::parse_string(std::string& scratch) {
  ++pos_;  // opening quote
  const size_t n = text_.size();
  const char* data = text_.data();
  // Marks the beginning of the run not yet copied to scratch; it moves past each escape once that
  // is decoded.
  size_t start = pos_;
  bool copied = false;
  for (;;) {
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(data[pos_]);
      // Plain ASCII is passed over quickly; the loop stops at bytes that end the string, start an
      // escape, are forbidden or need UTF-8 checking.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) return base::unexpected(error(kEofString));
    const unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      if (!copied) return text_.substr(start, pos_ - 1 - start);
      scratch.append(data + start, pos_ - 1 - start);
      return std::string_view(scratch);
    }
    if (c == '\\') {
      // scratch may still hold an earlier string, so it is cleared at the first escape and then
      // just appended to.
      if (!copied) scratch.clear(), copied = true;
      scratch.append(data + start, pos_ - start);
      ++pos_;
      RETURN_IF_ERROR(parse_escape(scratch));
      start = pos_;
    } else if (c < 0x20) {
      // Counting the forbidden byte as consumed makes the column include it.
      ++pos_;
      return base::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      char32_t cp;
      const size_t len = base::utf8::decode(text_, pos_, &cp);
      if (len == 0) {
        ++pos_;
        return base::unexpected(error("invalid unicode code point"));
      }
      pos_ += len;
    }
  }
}

// Builds the "invalid type" error for the value at the cursor. A scalar is parsed in full, so the
// column is that of its end, and if it is malformed its own syntax error is returned instead. For
// an array or object the bracket is not consumed and the contents are not checked.
Error Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  std::string scratch;
  switch (c) {
    case -1: return peek_error(kEofValue);
    case 'n': {
      auto r = parse_null();
      if (!r.ok()) return std::move(r).error();
      found = "null";
      break;
    }
    case 't': case 'f': {
      auto r = parse_bool();
      if (!r.ok()) return std::move(r).error();
      found = *r ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto r = parse_string(scratch);
      if (!r.ok()) return std::move(r).error();
      found = describe_string(*r);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      auto r = parse_number();
      if (!r.ok()) return std::move(r).error();
      found = describe(*r);
    }
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Says whether another element follows and leaves the cursor on it. The caller sets first to true
// for a new array and passes the same variable each time. On false the closing bracket is still
// unread, for end_array() to take. For "[,1]" it returns true at the comma, and the value parser
// then reports "expected value".
Result<bool> Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    return base::unexpected(peek_error(kEofList));
  } else if (first) {
    first = false;
  } else {
    return base::unexpected(peek_error("expected `,` or `]`"));
  }
  // An empty array has already returned above, so a bracket seen here comes right after a comma.
  if (c == ']') return base::unexpected(peek_error("trailing comma"));
  if (c == -1) return base::unexpected(peek_error(kEofValue));
  return true;
}

// Also serves callers that stop before the array is exhausted: a further element is then an error
// at that element, which is why the comma is consumed before looking again.
Status Reader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    return base::unexpected(peek_error(peek() == ']' ? "trailing comma" : "trailing characters"));
  }
  return base::unexpected(peek_error(c == -1 ? kEofList : "trailing characters"));
}

// Works like next_element() for objects, but also reads the key. The key may be a view of scratch,
// so it must be used or copied before scratch is reused; the colon is left for parse_colon().
Result<bool> Reader::next_key(bool& first, std::string& scratch, std::string_view& key,
                              Position* key_position) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    return base::unexpected(peek_error(kEofObject));
  } else if (first) {
    first = false;
  } else {
    return base::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    // Taken before parse_string() consumes the opening quote, so the position is that of the
    // quote.
    if (key_position) *key_position = next_byte_position();
    ASSIGN_OR_RETURN(key, parse_string(scratch));
    return true;
  }
  if (c == '}') return base::unexpected(peek_error("trailing comma"));
  if (c == -1) return base::unexpected(peek_error(kEofValue));
  return base::unexpected(peek_error("key must be a string"));
}

Status Reader::parse_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return base::unexpected(peek_error(c == -1 ? kEofObject : "expected `:`"));
}

Status Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return base::unexpected(peek_error("trailing comma"));
  return base::unexpected(peek_error(c == -1 ? kEofObject : "trailing characters"));
}

// Expects c to be what peek() just returned. The values go through the full parsers and are then
// dropped, so a bad escape or an out-of-range number is an error here too.
Status Reader::skip_scalar(int c) {
  std::string scratch;
  switch (c) {
    case -1: return base::unexpected(peek_error(kEofValue));
    case 'n': return parse_null();
    case 't': case 'f': {
      RETURN_IF_ERROR(parse_bool());
      return {};
    }
    case '"': {
      RETURN_IF_ERROR(parse_string(scratch));
      return {};
    }
    default:
      if (c != '-' && !is_digit(c)) return base::unexpected(peek_error("expected value"));
      RETURN_IF_ERROR(parse_number());
      return {};
  }
}

Status Reader::skip_value() {
  // One entry per open container: its bracket, and whether no member has
  // been read yet.
  struct Open {
    char bracket;
    bool first;
  };
  // Nesting is tracked on the heap, so depth is bounded by memory and not by the call stack.
  std::vector<Open> open;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      open.push_back({static_cast<char>(c), true});
    } else {
      RETURN_IF_ERROR(skip_scalar(c));
    }
    // Close finished containers until one wants another value.
    for (;;) {
      // Reached at once for a lone scalar, and otherwise when the outermost container closes. The
      // cursor then stands right after the value; whatever follows is left to the caller.
      if (open.empty()) return {};
      Open& top = open.back();
      if (top.bracket == '[') {
        ASSIGN_OR_RETURN(bool more, next_element(top.first));
        // In "[[],1]" the inner array closes and is popped, then the outer one takes the comma and
        // breaks out to read the 1.
        if (more) break;
        RETURN_IF_ERROR(end_array());
      } else {
        ASSIGN_OR_RETURN(bool more, next_key(top.first, scratch, key));
        if (more) {
          // With the colon consumed, the outer loop finds the member's value next, just as it
          // would an array element.
          RETURN_IF_ERROR(parse_colon());
          break;
        }
        RETURN_IF_ERROR(end_object());
      }
      open.pop_back();
    }
  }
}

}  // namespace json
