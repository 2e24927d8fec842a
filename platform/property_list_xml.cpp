// The XML form of a property list, read and written by our own code: every
// scalar is read whole and exactly (a date, number or data that does not
// parse to its last character is refused, never taken as something near
// it), and written so that it reads back as it was, in this reader and in
// every standard one.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/property_list_forms.h"

namespace platform::plist_forms {
namespace {

using base::unexpected;

// Whether `c` may stand in an XML 1.0 document.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Days from 1970-01-01 to the day of the proleptic Gregorian calendar, and
// back (the civil-calendar algorithms of H. Hinnant).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year, month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2), month, day};
}

constexpr int64_t kSecondsPerDay = 86400;
const int64_t kDays1970To2001 = daysFromCivil(2001, 1, 1);

int64_t daysInMonth(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DDTHH:MM:SSZ", white space around it allowed.
Read parseDate(std::string_view text) {
  const auto notADate = [] { return unexpected(std::string(kDateForm)); };
  text = trimmed(text);
  constexpr std::string_view kShape = "-MM-DDTHH:MM:SSZ";  // after the year
  constexpr std::string_view kDigitSlots = "MDHS";
  const size_t yearEnd = text.find('-');
  if (yearEnd == std::string_view::npos || text.size() != yearEnd + kShape.size()) {
    return notADate();
  }
  const std::string_view yearText = text.substr(0, yearEnd);
  const std::string_view rest = text.substr(yearEnd);
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool slot = kDigitSlots.find(kShape[i]) != std::string_view::npos;
    if (slot ? !isDigit(rest[i]) : rest[i] != kShape[i]) return notADate();
  }
  if (yearText.size() < 4 || !std::all_of(yearText.begin(), yearText.end(), isDigit)) {
    return notADate();
  }
  // More than four digits, not led by a zero, make a year after 9999.
  if (yearText.size() > 4) {
    return unexpected(std::string(yearText.front() == '0' ? kDateForm : kDateOutside));
  }
  const auto number = [](std::string_view digits) {
    int64_t v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
  };
  const int64_t year = number(yearText), month = number(rest.substr(1, 2)),
                day = number(rest.substr(4, 2)), hour = number(rest.substr(7, 2)),
                minute = number(rest.substr(10, 2)), second = number(rest.substr(13, 2));
  if (year == 0) return unexpected(std::string(kDateOutside));
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return notADate();
  }
  const int64_t days = daysFromCivil(year, month, day) - kDays1970To2001;
  const int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return PropertyValue(PropertyValue::Date{static_cast<double>(seconds)});
}

// A whole number from -2^63 to 2^64 - 1: an optional sign, then decimal
// digits or "0x" and hexadecimal digits; white space around it allowed.
Read parseInteger(std::string_view text) {
  text = trimmed(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || text.front() == '+' || text.front() == '-' ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != text.data() + text.size()) {
    return unexpected(std::string(kIntegerForm));
  }
  constexpr uint64_t kMostNegative = uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || (negative && magnitude > kMostNegative)) {
    return unexpected(std::string(kIntegerOutside));
  }
  if (!negative) return PropertyValue(magnitude);
  return PropertyValue(static_cast<int64_t>(~magnitude + 1));  // two's complement of the magnitude
}

// A 64-bit real: decimal or scientific notation, "nan", or an infinity
// ("inf", "infinity", with a sign); white space around it allowed.
Read parseReal(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return unexpected(std::string(kRealForm));
  }
  return PropertyValue(value);
}

constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 with white space anywhere and "=" padding only at the end.
Read parseData(std::string_view text) {
  PropertyValue::Data out;
  uint32_t bits = 0;
  int held = 0;  // bits held in `bits`
  size_t digits = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (isXmlSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t value = kBase64Digits.find(c);
    if (value == std::string_view::npos || padding > 0) return unexpected(std::string(kDataForm));
    ++digits;
    bits = bits << 6 | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // A group of four digits ends with whole bytes: one digit alone is not.
  if (digits % 4 == 1 || padding > 2 || (padding > 0 && (digits + padding) % 4 != 0)) {
    return unexpected(std::string(kDataForm));
  }
  return PropertyValue(std::move(out));
}

// Reads a document; every failure stops it at once.
class XmlReader {
 public:
  XmlReader(std::string_view text, int maxDepth) : in_(text), maxDepth_(maxDepth) {}

  Read document() {
    if (in_.starts_with("\xEF\xBB\xBF")) in_.remove_prefix(3);
    for (size_t i = 0; i < in_.size();) {
      char32_t c = 0;
      const size_t n = base::utf8::decode(in_, i, &c);
      if (n == 0 || !isXmlChar(c)) return malformed();
      i += n;
    }
    // An XML reader sees every line break as one line feed.
    if (in_.find('\r') != std::string_view::npos) {
      for (size_t i = 0; i < in_.size(); ++i) {
        if (in_[i] != '\r') {
          normalized_ += in_[i];
        } else if (i + 1 >= in_.size() || in_[i + 1] != '\n') {
          normalized_ += '\n';
        }
      }
      in_ = normalized_;
    }

    for (;;) {
      if (!skipMisc()) return malformed();
      if (!startsWith("<!DOCTYPE")) break;
      if (!skipDoctype()) return malformed();
    }
    // The top value, in a "plist" element or on its own.
    std::optional<Tag> top = openTag();
    if (!top) return malformed();
    const bool inPlist = top->name == "plist";
    if (inPlist) {
      if (top->empty || !skipMisc()) return malformed();
      top = openTag();
      if (!top) return malformed();
    }
    ASSIGN_OR_RETURN(PropertyValue read, value(*top, 0));
    if (inPlist && (!skipMisc() || !closeTag("plist"))) return malformed();
    if (!skipMisc() || pos_ != in_.size()) return malformed();
    return read;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty;  // written "<name/>"
  };

  static Read malformed() { return unexpected(std::string(kNotAList)); }

  bool startsWith(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  // Moves past the next `end`; false when there is none.
  bool skipPast(std::string_view end) {
    const size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Skips white space, comments and processing instructions (the XML
  // declaration among them); false at one that does not end.
  bool skipMisc() {
    for (;;) {
      while (pos_ < in_.size() && isXmlSpace(in_[pos_])) ++pos_;
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else {
        return true;
      }
    }
  }

  // Skips "<!DOCTYPE ...>" with its quoted names and internal subset.
  bool skipDoctype() {
    for (pos_ += 2; pos_ < in_.size(); ++pos_) {
      const char c = in_[pos_];
      if (c == '"' || c == '\'') {
        const size_t close = in_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return false;
        pos_ = close;
      } else if (c == '[') {
        const size_t close = in_.find(']', pos_ + 1);
        if (close == std::string_view::npos) return false;
        pos_ = close;
      } else if (c == '>') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // The start tag at the reading position, its attributes passed over.
  std::optional<Tag> openTag() {
    if (!startsWith("<")) return std::nullopt;
    const size_t nameStart = ++pos_;
    while (pos_ < in_.size() && !isXmlSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' &&
           in_[pos_] != '<') {
      ++pos_;
    }
    const std::string_view name = in_.substr(nameStart, pos_ - nameStart);
    if (name.empty() || name.front() == '!' || name.front() == '?') return std::nullopt;
    char last = 0;
    for (; pos_ < in_.size(); ++pos_) {
      const char c = in_[pos_];
      if (c == '"' || c == '\'') {
        const size_t close = in_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        pos_ = close;
      } else if (c == '<') {
        return std::nullopt;
      } else if (c == '>') {
        ++pos_;
        return Tag{name, last == '/'};
      }
      if (!isXmlSpace(c)) last = c;
    }
    return std::nullopt;
  }

  // Moves past "</name>".
  bool closeTag(std::string_view name) {
    if (!startsWith("</") || in_.substr(pos_ + 2).substr(0, name.size()) != name) return false;
    pos_ += 2 + name.size();
    while (pos_ < in_.size() && isXmlSpace(in_[pos_])) ++pos_;
    if (!startsWith(">")) return false;
    ++pos_;
    return true;
  }

  // Appends the character of the reference at the reading position ("&").
  bool reference(std::string& out) {
    constexpr size_t kLongest = 10;  // "&#x10FFFF;"
    const size_t semicolon = in_.substr(pos_, kLongest + 1).find(';');
    if (semicolon == std::string_view::npos) return false;
    const std::string_view name = in_.substr(pos_ + 1, semicolon - 1);
    pos_ += semicolon + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kNamed) {
      if (name == entity) {
        out += c;
        return true;
      }
    }
    if (!name.starts_with('#')) return false;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
      base = 16;
      digits.remove_prefix(1);
    }
    uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !isXmlChar(code)) {
      return false;
    }
    base::utf8::append(out, code);
    return true;
  }

  // The text of the element `name` up to its end tag, references and
  // character data sections read, comments passed over.
  std::optional<std::string> text(std::string_view name) {
    std::string out;
    for (;;) {
      const size_t stop = in_.find_first_of("<&", pos_);
      if (stop == std::string_view::npos) return std::nullopt;
      out.append(in_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (in_[pos_] == '&') {
        if (!reference(out)) return std::nullopt;
      } else if (startsWith("<![CDATA[")) {
        const size_t begin = pos_ + 9;
        if (!skipPast("]]>")) return std::nullopt;
        out.append(in_.substr(begin, pos_ - 3 - begin));
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return std::nullopt;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return std::nullopt;
      } else if (closeTag(name)) {
        return out;
      } else {
        return std::nullopt;
      }
    }
  }

  // The value of the element whose start tag has just been read, at
  // `depth`.
  Read value(const Tag& tag, int depth) {
    if (depth > maxDepth_) return unexpected(nestedTooDeep(maxDepth_));
    if (tag.name == "dict") return dict(tag, depth);
    if (tag.name == "array") return array(tag, depth);
    if (tag.name == "true" || tag.name == "false") {
      if (!tag.empty) {
        const std::optional<std::string> inside = text(tag.name);
        if (!inside || !trimmed(*inside).empty()) return malformed();
      }
      return PropertyValue(tag.name == "true");
    }
    static constexpr std::pair<std::string_view, Read (*)(std::string_view)> kScalars[] = {
        {"string", [](std::string_view s) -> Read { return PropertyValue(std::string(s)); }},
        {"integer", parseInteger},
        {"real", parseReal},
        {"date", parseDate},
        {"data", parseData},
    };
    for (const auto& [name, parse] : kScalars) {
      if (tag.name != name) continue;
      std::optional<std::string> inside = tag.empty ? std::string() : text(name);
      if (!inside) return malformed();
      return parse(*inside);
    }
    return malformed();
  }

  // The start tag of the next element of a container; nothing at the
  // container's end tag, which is read.
  base::Expected<std::optional<Tag>, std::string> nextIn(std::string_view container) {
    const auto notAList = unexpected(std::string(kNotAList));
    if (!skipMisc()) return notAList;
    if (startsWith("</")) {
      if (!closeTag(container)) return notAList;
      return std::optional<Tag>();
    }
    std::optional<Tag> tag = openTag();
    if (!tag) return notAList;
    return tag;
  }

  Read array(const Tag& tag, int depth) {
    PropertyValue::Array out;
    while (!tag.empty) {
      ASSIGN_OR_RETURN(const std::optional<Tag> item, nextIn("array"));
      if (!item) break;
      Read read = value(*item, depth + 1);
      if (!read) return read;
      out.push_back(std::move(*read));
    }
    return PropertyValue(std::move(out));
  }

  // A dictionary; one whose one key "CF$UID" holds a whole number from 0
  // up is a UID.
  Read dict(const Tag& tag, int depth) {
    PropertyValue::Dict out;
    while (!tag.empty) {
      ASSIGN_OR_RETURN(const std::optional<Tag> keyTag, nextIn("dict"));
      if (!keyTag) break;
      if (keyTag->name != "key") return malformed();
      std::optional<std::string> key = keyTag->empty ? std::string() : text("key");
      if (!key || !skipMisc()) return malformed();
      const std::optional<Tag> valueTag = openTag();
      if (!valueTag) return malformed();
      Read read = value(*valueTag, depth + 1);
      if (!read) return read;
      out.insert_or_assign(std::move(*key), std::move(*read));
    }
    if (out.size() == 1 && out.begin()->first == "CF$UID") {
      const PropertyValue& index = out.begin()->second;
      if (const auto* u = index.get<uint64_t>()) return PropertyValue(PropertyValue::Uid{*u});
      if (const auto* i = index.get<int64_t>(); i && *i >= 0) {
        return PropertyValue(PropertyValue::Uid{static_cast<uint64_t>(*i)});
      }
    }
    return PropertyValue(std::move(out));
  }

  std::string_view in_;
  std::string normalized_;  // the input with its line breaks made line feeds
  size_t pos_ = 0;
  const int maxDepth_;
};

std::string base64(const PropertyValue::Data& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? data[i + k] : 0);
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kBase64Digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// Writes values one element a line, nested ones indented by a tab.
class XmlWriter {
 public:
  Written document(const PropertyValue& value) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    RETURN_IF_ERROR(write(value, 0));
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  using Step = base::Expected<void, std::string>;

  void line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth), '\t');
    out_ += text;
    out_ += '\n';
  }
  void element(int depth, std::string_view name, std::string_view text) {
    out_.append(static_cast<size_t>(depth), '\t');
    out_.append("<").append(name).append(">").append(text);
    out_.append("</").append(name).append(">\n");
  }

  // The start tag of a container; an empty one is written whole, and false.
  bool openContainer(int depth, std::string_view name, bool empty) {
    out_.append(static_cast<size_t>(depth), '\t');
    out_.append("<").append(name).append(empty ? "/>\n" : ">\n");
    return !empty;
  }

  // `s` as element text: markup characters and carriage returns (which a
  // reader would take for line feeds) as references.
  static base::Expected<std::string, std::string> escaped(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      char32_t c = 0;
      const size_t n = base::utf8::decode(s, i, &c);
      if (n == 0 || !isXmlChar(c)) return unexpected(std::string(kXmlCannotHold));
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(s.substr(i, n));
      }
      i += n;
    }
    return out;
  }

  static std::string real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, end);
  }

  static base::Expected<std::string, std::string> date(double seconds) {
    if (!PropertyValue::Date::inRange(seconds)) return unexpected(std::string(kDateOutside));
    if (std::floor(seconds) != seconds) return unexpected(std::string(kDateFraction));
    const auto whole = static_cast<int64_t>(seconds);
    const int64_t days = (whole >= 0 ? whole : whole - (kSecondsPerDay - 1)) / kSecondsPerDay;
    const int64_t inDay = whole - days * kSecondsPerDay;
    const Civil day = civilFromDays(days + kDays1970To2001);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(day.year),
                  static_cast<int>(day.month), static_cast<int>(day.day),
                  static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                  static_cast<int>(inDay % 60));
    return std::string(text);
  }

  Step write(const PropertyValue& v, int depth) {
    if (const auto* b = v.get<bool>()) {
      line(depth, *b ? "<true/>" : "<false/>");
    } else if (const auto* i = v.get<int64_t>()) {
      element(depth, "integer", std::to_string(*i));
    } else if (const auto* u = v.get<uint64_t>()) {
      element(depth, "integer", std::to_string(*u));
    } else if (const auto* d = v.get<double>()) {
      element(depth, "real", real(*d));
    } else if (const auto* s = v.get<std::string>()) {
      ASSIGN_OR_RETURN(const std::string text, escaped(*s));
      element(depth, "string", text);
    } else if (const auto* data = v.get<PropertyValue::Data>()) {
      element(depth, "data", base64(*data));
    } else if (const auto* when = v.get<PropertyValue::Date>()) {
      ASSIGN_OR_RETURN(const std::string text, date(when->secondsSince2001));
      element(depth, "date", text);
    } else if (const auto* uid = v.get<PropertyValue::Uid>()) {
      line(depth, "<dict>");
      element(depth + 1, "key", "CF$UID");
      element(depth + 1, "integer", std::to_string(uid->index));
      line(depth, "</dict>");
    } else if (const auto* array = v.get<PropertyValue::Array>()) {
      if (!openContainer(depth, "array", array->empty())) return {};
      for (const PropertyValue& item : *array) RETURN_IF_ERROR(write(item, depth + 1));
      line(depth, "</array>");
    } else if (const auto* dict = v.get<PropertyValue::Dict>()) {
      if (!openContainer(depth, "dict", dict->empty())) return {};
      for (const auto& [key, item] : *dict) {
        ASSIGN_OR_RETURN(const std::string text, escaped(key));
        element(depth + 1, "key", text);
        RETURN_IF_ERROR(write(item, depth + 1));
      }
      line(depth, "</dict>");
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Read readXml(std::string_view text, int maxDepth) {
  return XmlReader(text, std::min(maxDepth, kDeepestNesting)).document();
}

Written writeXml(const PropertyValue& value) { return XmlWriter().document(value); }

}  // namespace platform::plist_forms
