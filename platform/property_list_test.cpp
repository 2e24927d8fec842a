#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

std::optional<PropertyValue> parse(const std::string& s) {
  return parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(PropertyList, XmlRoundTripKeepsEveryType) {
  const PropertyValue value = PropertyValue::Dict{
      {"flag", true},
      {"count", int64_t{-4}},
      {"delay", 20.5},
      {"name", "Tom & <Jerry>"},
      {"data", PropertyValue::Data{0, 1, 255}},
      {"list", PropertyValue::Array{"a", int64_t{2}, PropertyValue::Dict{}}},
  };
  const auto back = parse(toXmlPropertyList(value).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  EXPECT_EQ(*back->find("name")->get<std::string>(), "Tom & <Jerry>");
  EXPECT_EQ(back->find("missing"), nullptr);
}

TEST(PropertyList, RefusesMalformedOversizedAndTooDeepInput) {
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("not a property list"));
  EXPECT_FALSE(parse("bplist00\x01\x02"));
  std::string deep = "<plist><array>";
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  deep += "</array></plist>";
  EXPECT_FALSE(parse(deep));
  const std::string xml = toXmlPropertyList(PropertyValue::Array{"x"}).value();
  EXPECT_TRUE(parse(xml));
  EXPECT_FALSE(parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()),
                                 PropertyListLimits{.maxBytes = 10}));
}

std::string bigEndian(uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// An array object whose references are four bytes wide.
std::string arrayOf(const std::vector<uint32_t>& refs) {
  std::string out;
  if (refs.size() < 15) {
    out.push_back(static_cast<char>(0xA0 + refs.size()));
  } else {
    out += "\xAF\x12";
    out += bigEndian(refs.size(), 4);
  }
  for (uint32_t ref : refs) out += bigEndian(ref, 4);
  return out;
}

// A dictionary object of one entry.
std::string entryDict(uint32_t key, uint32_t value) {
  std::string out = "\xD1";
  out += bigEndian(key, 4);
  out += bigEndian(value, 4);
  return out;
}

// A binary property list of encoded `objects` with four-byte offsets and
// references; object 0 is the top level.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t table = out.size();
  for (size_t offset : offsets) out += bigEndian(offset, 4);
  out.append(6, '\0');
  out.append({4, 4});  // offset and reference widths
  out += bigEndian(objects.size(), 8);
  out += bigEndian(0, 8);  // the top level
  out += bigEndian(table, 8);
  return out;
}

// `levels` arrays, each holding `width` references to the next, and an
// empty array at the bottom.
std::string nestedArrays(uint32_t levels, uint32_t width) {
  std::vector<std::string> objects;
  for (uint32_t i = 0; i < levels; ++i) {
    objects.push_back(arrayOf(std::vector<uint32_t>(width, i + 1)));
  }
  objects.push_back(arrayOf({}));
  return binaryList(objects);
}

TEST(PropertyList, ReadsBinaryListsWithinTheirShapeLimits) {
  const std::string notification = binaryList({
      entryDict(1, 2),  // {"req": {"body": "Hi"}}
      "\x53req",
      entryDict(3, 4),
      "\x54" "body",
      "\x52Hi",
  });
  const auto value = parse(notification);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (PropertyValue::Dict{{"req", PropertyValue::Dict{{"body", "Hi"}}}}));

  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"nesting at the depth limit", nestedArrays(32, 1), true},
      {"nesting one deeper", nestedArrays(33, 1), false},
      {"nesting far deeper than any stack", nestedArrays(150000, 1), false},
      {"a shared leaf", binaryList({arrayOf({1, 1, 1}), "\x51x"}), true},
      {"shared containers expanding past the size", nestedArrays(24, 2), false},
      {"a container holding itself", binaryList({arrayOf({0})}), false},
      {"a reference past the object table", binaryList({arrayOf({7})}), false},
      {"a count past the end", binaryList({std::string("\xAF\x13") += bigEndian(1, 8)}), false},
      {"a key holding a NUL", binaryList({entryDict(1, 2), std::string("\x53k\0y", 4), "\x51v"}),
       false},
      {"a UTF-16 text holding a NUL", binaryList({arrayOf({1}), std::string("\x62\0a\0\0", 5)}),
       false},
      {"XML holding a NUL",
       "<plist><dict><key>k" + std::string(1, '\0') + "y</key><true/></dict></plist>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.bytes).has_value(), c.readable) << c.name;
}

// A refused list says why: the reader's own words, which a refused file's
// error passes on.
TEST(PropertyList, ARefusalSaysWhatIsWrong) {
  std::string deepXml = "<plist>";
  for (int i = 0; i < 34; ++i) deepXml += "<array>";
  for (int i = 0; i < 34; ++i) deepXml += "</array>";
  deepXml += "</plist>";
  const std::string lateDate = binaryList({std::string("\x33").append(bigEndian(std::bit_cast<uint64_t>(3e11), 8))});
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"garbage", "garbage", "not a property list"},
      {"nothing", "", "not a property list"},
      {"a cut binary list", "bplist00\x01\x02", "not a property list"},
      {"a container holding itself", binaryList({arrayOf({0})}), "not a property list"},
      {"XML nested too deep", deepXml, "not a property list nested at most 32 deep"},
      {"binary nested too deep", nestedArrays(33, 1), "not a property list nested at most 32 deep"},
      {"shared containers", nestedArrays(24, 2),
       "a property list whose shared containers expand past its size"},
      {"a binary date after 9999", lateDate, "a date is outside the years 1 to 9999"},
      {"an XML date of the year 0", "<plist><date>0000-12-31T00:00:00Z</date></plist>",
       "a date is outside the years 1 to 9999"},
      {"too large", std::string((1 << 20) + 1, ' '), "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.reason) << c.name;
  }
}

// A binary list holding one date of `seconds`.
std::string binaryDate(double seconds) {
  return binaryList({std::string("\x33").append(bigEndian(std::bit_cast<uint64_t>(seconds), 8))});
}

TEST(PropertyList, DatesRoundTripOverTheYearsTheXmlFormHolds) {
  using Date = PropertyValue::Date;
  struct Case {
    const char* text;
    double seconds;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Date::kEarliest},
      {"1901-12-13T20:45:51Z", -3125790849.0},
      {"1932-01-01T00:00:00Z", -2177539200.0},
      {"2001-01-01T00:00:00Z", 0.0},
      {"2069-12-31T23:59:59Z", 2177452799.0},
      {"2070-01-01T00:00:00Z", 2177452800.0},
      {"2100-06-01T12:00:00Z", 3137227200.0},
      {"9999-12-31T23:59:59Z", Date::kLatest},
  };
  for (const Case& c : cases) {
    const PropertyValue value = PropertyValue::Dict{{"when", Date{c.seconds}}};
    const std::optional<std::string> xml = toXmlPropertyList(value);
    ASSERT_TRUE(xml) << c.text;
    EXPECT_NE(xml->find(std::string("<date>") + c.text + "</date>"), std::string::npos) << *xml;
    EXPECT_EQ(parse(*xml), value) << c.text;
    EXPECT_EQ(parse(binaryDate(c.seconds)), PropertyValue(Date{c.seconds})) << c.text;
  }
  // The XML form holds whole seconds: a fraction is rounded down.
  EXPECT_EQ(parse(toXmlPropertyList(PropertyValue::Array{Date{-0.5}}).value()),
            PropertyValue(PropertyValue::Array{Date{-1.0}}));
  // A binary list keeps its fraction.
  EXPECT_EQ(parse(binaryDate(0.25)), PropertyValue(Date{0.25}));
}

// Another program's keys in a shared domain come back from a rewrite as
// they were read: a date before the year 1000 is written with a four-digit
// year (which standard readers require), a UID stays a UID, an unsigned
// integer above the signed range stays unsigned; from the binary form and
// from the XML form alike.
TEST(PropertyList, RewritingKeepsWhatWasRead) {
  const std::string binary = binaryList({
      std::string("\xD4") + bigEndian(1, 4) + bigEndian(2, 4) + bigEndian(3, 4) + bigEndian(4, 4) +
          bigEndian(5, 4) + bigEndian(6, 4) + bigEndian(7, 4) + bigEndian(8, 4),
      "\x52" "d1",
      "\x52" "d2",
      "\x53" "uid",
      "\x53" "max",
      std::string("\x33") + bigEndian(std::bit_cast<uint64_t>(-60015927233.0), 8),  // 0099-03-04T05:06:07Z
      std::string("\x33") + bigEndian(std::bit_cast<uint64_t>(-31588531201.0), 8),  // 0999-12-31T23:59:59Z
      "\x80\x07",                                                                   // UID 7
      std::string("\x14") + bigEndian(0, 8) + bigEndian(~uint64_t{0}, 8),            // 2^64 - 1
  });
  const std::optional<PropertyValue> read = parse(binary);
  ASSERT_TRUE(read);
  const std::optional<std::string> xml = toXmlPropertyList(*read);
  ASSERT_TRUE(xml);
  for (const char* kept : {"<date>0099-03-04T05:06:07Z</date>", "<date>0999-12-31T23:59:59Z</date>",
                           "<key>CF$UID</key>\n\t\t<integer>7</integer>",
                           "<integer>18446744073709551615</integer>"}) {
    EXPECT_NE(xml->find(kept), std::string::npos) << kept << " in " << *xml;
  }
  EXPECT_EQ(*read->find("uid"), PropertyValue(PropertyValue::Uid{7}));
  ASSERT_NE(read->find("max")->get<uint64_t>(), nullptr);
  EXPECT_EQ(*read->find("max")->get<uint64_t>(), ~uint64_t{0});
  // Read back from the XML form, and written again: nothing changes.
  const std::optional<PropertyValue> reread = parse(*xml);
  EXPECT_EQ(reread, read);
  ASSERT_TRUE(reread);
  EXPECT_EQ(toXmlPropertyList(*reread), xml);
  // An unsigned value that fits is held as the reader gives it.
  EXPECT_EQ(PropertyValue(uint64_t{5}), PropertyValue(int64_t{5}));
  // A dictionary of other keys that happens to hold "CF$UID" stays one.
  const PropertyValue lookalike = PropertyValue::Dict{
      {"a", PropertyValue::Dict{{"CF$UID", "text"}}},
      {"b", PropertyValue::Dict{{"CF$UID", int64_t{1}}, {"other", int64_t{2}}}},
      {"c", PropertyValue::Dict{{"CF$UID", int64_t{-1}}}},
  };
  EXPECT_EQ(parse(toXmlPropertyList(lookalike).value()), lookalike);
}

TEST(PropertyList, DatesOutsideTheRangeAreRefusedCleanly) {
  const double outside[] = {
      PropertyValue::Date::kEarliest - 1,
      PropertyValue::Date::kLatest + 1,
      1e300,
      -1e300,
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
  };
  for (const double seconds : outside) {
    EXPECT_FALSE(parse(binaryDate(seconds))) << seconds;
    EXPECT_FALSE(toXmlPropertyList(PropertyValue::Dict{
        {"a", PropertyValue::Array{PropertyValue::Date{seconds}}}}))
        << seconds;
  }
}

}  // namespace
}  // namespace platform
