// The XML form of a property list: its markup read with expat, every
// scalar read whole and exactly by our own code (a date, number or data
// that does not parse to its last character is refused, never taken as
// something near it), and written so that it reads back as it was, in this
// reader and in every standard one.
#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strings.h"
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
  text = base::trim_ascii_space(text);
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
  text = base::trim_ascii_space(text);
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
  text = base::trim_ascii_space(text);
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
    if (base::is_ascii_space(c)) continue;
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

// A true or false element, which holds nothing but white space.
template <bool kValue>
Read parseBool(std::string_view text) {
  if (!base::trim_ascii_space(text).empty()) return unexpected(std::string(kNotAList));
  return PropertyValue(kValue);
}

Read parseString(std::string_view text) { return PropertyValue(std::string(text)); }

// The elements that hold a value as text, and how it is read.
constexpr std::pair<std::string_view, Read (*)(std::string_view)> kScalars[] = {
    {"string", parseString}, {"integer", parseInteger}, {"real", parseReal},
    {"date", parseDate},     {"data", parseData},       {"true", parseBool<true>},
    {"false", parseBool<false>},
};

// A dictionary; one whose one key "CF$UID" holds a whole number from 0 up
// is a UID.
PropertyValue dictOrUid(PropertyValue::Dict dict) {
  if (dict.size() == 1 && dict.begin()->first == "CF$UID") {
    const PropertyValue& index = dict.begin()->second;
    if (const auto* u = index.get<uint64_t>()) return PropertyValue::Uid{*u};
    if (const auto* i = index.get<int64_t>(); i && *i >= 0) {
      return PropertyValue::Uid{static_cast<uint64_t>(*i)};
    }
  }
  return dict;
}

using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

// Reads a document with expat, the values of the elements still open kept
// on a stack; the first failure stops it. The document's own encoding
// declaration is overridden (the form is UTF-8), no entity may be declared
// and no external one is read, so a document expands to nothing past the
// text it holds.
class XmlReader {
 public:
  XmlReader(std::string_view text, int maxDepth)
      : in_(text), maxDepth_(maxDepth), parser_(XML_ParserCreate("UTF-8"), &XML_ParserFree) {}

  Read document() {
    if (!parser_) return unexpected(std::string("out of memory"));
    XML_Parser p = parser_.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XmlReader::onStart, &XmlReader::onEnd);
    XML_SetCharacterDataHandler(p, &XmlReader::onText);
    XML_SetStartCdataSectionHandler(p, &XmlReader::onCdata);
    XML_SetEntityDeclHandler(p, &XmlReader::onEntityDecl);
    XML_SetSkippedEntityHandler(p, &XmlReader::onSkippedEntity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    constexpr size_t kFeed = 1 << 16;
    for (size_t at = 0;;) {
      const size_t n = std::min(kFeed, in_.size() - at);
      const bool final = at + n == in_.size();
      if (XML_Parse(p, in_.data() + at, static_cast<int>(n), final) != XML_STATUS_OK) {
        return unexpected(error_.empty() ? std::string(kNotAList) : error_);
      }
      at += n;
      if (final) break;
    }
    if (!top_) return unexpected(std::string(kNotAList));
    return std::move(*top_);
  }

 private:
  enum class Kind { kPlist, kArray, kDict, kKey, kScalar };
  // An element still open: a container and what it holds so far, or the
  // text of a scalar or key.
  struct Open {
    explicit Open(Kind k, Read (*p)(std::string_view) = nullptr) : kind(k), parse(p) {}

    Kind kind;
    Read (*parse)(std::string_view);  // a scalar's
    PropertyValue::Array array;
    PropertyValue::Dict dict;
    std::optional<std::string> key;  // a dictionary's, its value not yet read
    std::string text;
  };

  static XmlReader& of(void* self) { return *static_cast<XmlReader*>(self); }
  static void onStart(void* self, const XML_Char* name, const XML_Char**) { of(self).start(name); }
  static void onEnd(void* self, const XML_Char*) { of(self).end(); }
  static void onText(void* self, const XML_Char* s, int length) {
    of(self).text(std::string_view(s, static_cast<size_t>(length)));
  }
  static void onCdata(void* self) {
    if (!of(self).inText()) of(self).fail(kNotAList);
  }
  static void onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    of(self).fail(kNotAList);
  }
  // A reference to an entity never declared (one the external subset might
  // have declared).
  static void onSkippedEntity(void* self, const XML_Char*, int) { of(self).fail(kNotAList); }

  // Stops the parser; what expat still reports after is passed over.
  void fail(std::string why) {
    if (!error_.empty()) return;
    error_ = std::move(why);
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  bool inText() const {
    return !stack_.empty() && (stack_.back().kind == Kind::kScalar || stack_.back().kind == Kind::kKey);
  }

  void start(std::string_view name) {
    if (!error_.empty()) return;
    if (stack_.empty() && name == "plist") {
      stack_.emplace_back(Kind::kPlist);
      return;
    }
    if (inText()) return fail(kNotAList);
    if (!stack_.empty() && stack_.back().kind == Kind::kDict && !stack_.back().key) {
      if (name != "key") return fail(kNotAList);
      stack_.emplace_back(Kind::kKey);
      return;
    }
    // A value, nested as deep as the containers open.
    if (containers_ > maxDepth_) return fail(nestedTooDeep(maxDepth_));
    if (name == "array" || name == "dict") {
      ++containers_;
      stack_.emplace_back(name == "array" ? Kind::kArray : Kind::kDict);
      return;
    }
    for (const auto& [scalar, parse] : kScalars) {
      if (name == scalar) {
        stack_.emplace_back(Kind::kScalar, parse);
        return;
      }
    }
    fail(kNotAList);
  }

  void end() {
    if (!error_.empty()) return;
    Open done = std::move(stack_.back());
    stack_.pop_back();
    switch (done.kind) {
      case Kind::kPlist:
        if (!top_) fail(kNotAList);
        return;
      case Kind::kKey:
        stack_.back().key = std::move(done.text);
        return;
      case Kind::kArray:
        --containers_;
        return add(std::move(done.array));
      case Kind::kDict:
        --containers_;
        if (done.key) return fail(kNotAList);
        return add(dictOrUid(std::move(done.dict)));
      case Kind::kScalar: {
        Read read = done.parse(done.text);
        if (!read) return fail(std::move(read).error());
        return add(std::move(*read));
      }
    }
  }

  // Puts a value read whole into the container open around it.
  void add(PropertyValue value) {
    if (stack_.empty() || stack_.back().kind == Kind::kPlist) {
      if (top_) return fail(kNotAList);
      top_ = std::move(value);
      return;
    }
    Open& parent = stack_.back();
    if (parent.kind == Kind::kArray) {
      parent.array.push_back(std::move(value));
    } else {
      parent.dict.insert_or_assign(std::move(*parent.key), std::move(value));
      parent.key.reset();
    }
  }

  // Text of a scalar or key; between the elements of a container, white
  // space only, as the file has it (no reference or character data section).
  void text(std::string_view s) {
    if (!error_.empty()) return;
    if (inText()) {
      stack_.back().text += s;
      return;
    }
    const auto at = static_cast<size_t>(XML_GetCurrentByteIndex(parser_.get()));
    const auto count = static_cast<size_t>(XML_GetCurrentByteCount(parser_.get()));
    if (at > in_.size() || count > in_.size() - at ||
        !std::all_of(in_.begin() + at, in_.begin() + at + count, base::is_ascii_space)) {
      fail(kNotAList);
    }
  }

  const std::string_view in_;
  const int maxDepth_;
  ParserPtr parser_;
  std::vector<Open> stack_;
  int containers_ = 0;  // arrays and dictionaries open
  std::optional<PropertyValue> top_;
  std::string error_;
};

// Appends `data` in base64.
void appendBase64(std::string& out, const PropertyValue::Data& data) {
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? data[i + k] : 0);
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kBase64Digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
}

// Writes values one element a line, nested ones indented by a tab. Writing
// stops as soon as the document passes its size limit.
class XmlWriter {
 public:
  explicit XmlWriter(size_t maxBytes) : maxBytes_(maxBytes) {}

  template <class Top>
  Written document(const Top& top) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    RETURN_IF_ERROR(write(top, 0));
    out_ += "</plist>\n";
    RETURN_IF_ERROR(within());
    return std::move(out_);
  }

 private:
  using Step = base::Expected<void, std::string>;

  // Refused once the document has passed its limit: it only grows. Each
  // value is looked at as soon as it is written, a long text every few
  // KiB, so that the document passes the limit by little before it stops.
  Step within() const {
    if (out_.size() > maxBytes_) return unexpected(largerThan(maxBytes_));
    return {};
  }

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

  // An element of the text `s`: markup characters and carriage returns
  // (which a reader would take for line feeds) as references.
  Step textElement(int depth, std::string_view name, std::string_view s) {
    constexpr size_t kStretch = 4096;  // of text written between two looks
    out_.append(static_cast<size_t>(depth), '\t');
    out_.append("<").append(name).append(">");
    size_t unwritten = 0;  // where the text not written yet begins
    for (size_t i = 0; i < s.size();) {
      char32_t c = 0;
      const size_t n = base::utf8::decode(s, i, &c);
      if (n == 0 || !isXmlChar(c)) return unexpected(std::string(kXmlCannotHold));
      std::string_view reference;
      switch (c) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '\r': reference = "&#13;"; break;
        default: break;
      }
      if (!reference.empty() || i - unwritten >= kStretch) {
        out_.append(s.substr(unwritten, i - unwritten));
        unwritten = i;
        RETURN_IF_ERROR(within());
      }
      if (!reference.empty()) {
        out_ += reference;
        unwritten = i + n;
      }
      i += n;
    }
    out_.append(s.substr(unwritten));
    out_.append("</").append(name).append(">\n");
    return within();
  }

  // The start tag of a container; an empty one is written whole, and false.
  bool openContainer(int depth, std::string_view name, bool empty) {
    out_.append(static_cast<size_t>(depth), '\t');
    out_.append("<").append(name).append(empty ? "/>\n" : ">\n");
    return !empty;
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

  Step write(const PropertyValue::Dict& dict, int depth) {
    if (!openContainer(depth, "dict", dict.empty())) return within();
    for (const auto& [key, item] : dict) {
      RETURN_IF_ERROR(textElement(depth + 1, "key", key));
      RETURN_IF_ERROR(write(item, depth + 1));
    }
    line(depth, "</dict>");
    return within();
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
      return textElement(depth, "string", *s);
    } else if (const auto* data = v.get<PropertyValue::Data>()) {
      // Its text is looked at before it is written.
      if ((data->size() + 2) / 3 * 4 > maxBytes_ - std::min(maxBytes_, out_.size())) {
        return unexpected(largerThan(maxBytes_));
      }
      out_.append(static_cast<size_t>(depth), '\t');
      out_ += "<data>";
      appendBase64(out_, *data);
      out_ += "</data>\n";
    } else if (const auto* when = v.get<PropertyValue::Date>()) {
      ASSIGN_OR_RETURN(const std::string text, date(when->secondsSince2001));
      element(depth, "date", text);
    } else if (const auto* uid = v.get<PropertyValue::Uid>()) {
      line(depth, "<dict>");
      element(depth + 1, "key", "CF$UID");
      element(depth + 1, "integer", std::to_string(uid->index));
      line(depth, "</dict>");
    } else if (const auto* array = v.get<PropertyValue::Array>()) {
      if (!openContainer(depth, "array", array->empty())) return within();
      for (const PropertyValue& item : *array) RETURN_IF_ERROR(write(item, depth + 1));
      line(depth, "</array>");
    } else {
      return write(*v.get<PropertyValue::Dict>(), depth);
    }
    return within();
  }

  const size_t maxBytes_;
  std::string out_;
};

}  // namespace

Read readXml(std::string_view text, int maxDepth) {
  return XmlReader(text, std::min(maxDepth, kDeepestNesting)).document();
}

Written writeXml(const PropertyValue& value, size_t maxBytes) {
  return XmlWriter(maxBytes).document(value);
}

Written writeXml(const PropertyValue::Dict& dict, size_t maxBytes) {
  return XmlWriter(maxBytes).document(dict);
}

}  // namespace platform::plist_forms
