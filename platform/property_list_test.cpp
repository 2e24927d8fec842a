#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/testing/property_list_bytes.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::bigEndianBytes;
using testing::binaryPropertyList;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::optional<PropertyValue> parse(const std::string& s) { return parsePropertyList(bytesOf(s)); }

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
  EXPECT_FALSE(parsePropertyList(bytesOf(xml), PropertyListLimits{.maxBytes = 10}));
}

// An array object whose references are four bytes wide.
std::string arrayOf(const std::vector<uint32_t>& refs) {
  std::string out;
  if (refs.size() < 15) {
    out.push_back(static_cast<char>(0xA0 + refs.size()));
  } else {
    out += "\xAF\x12";
    out += bigEndianBytes(refs.size(), 4);
  }
  for (uint32_t ref : refs) out += bigEndianBytes(ref, 4);
  return out;
}

// A dictionary object of one entry.
std::string entryDict(uint32_t key, uint32_t value) {
  std::string out = "\xD1";
  out += bigEndianBytes(key, 4);
  out += bigEndianBytes(value, 4);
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
  return binaryPropertyList(objects);
}

// A container of height 30 (31 arrays, one in the other), taken at the top
// level, then again through `through` arrays: met again `through` deeper
// than where it was measured.
std::string sharedChainMetAgainDeeper(uint32_t through) {
  constexpr uint32_t kChain = 31;
  std::vector<std::string> objects = {arrayOf({1, kChain + 1})};
  for (uint32_t i = 1; i < kChain; ++i) objects.push_back(arrayOf({i + 1}));
  objects.push_back(arrayOf({}));
  for (uint32_t i = 1; i < through; ++i) objects.push_back(arrayOf({kChain + 1 + i}));
  objects.push_back(arrayOf({1}));
  return binaryPropertyList(objects);
}

// An array of `count` one-byte references to one string of `length` bytes:
// a list of one value repeated, as writers that share equal values lay it
// out.
std::string oneObjectRepeated(uint64_t count, uint64_t length) {
  std::string list = "bplist00";
  list += "\xAF\x13" + bigEndianBytes(count, 8);
  list.append(count, '\x01');
  const size_t text = list.size();
  list += "\x5F\x13" + bigEndianBytes(length, 8) + std::string(length, 'a');
  const size_t table = list.size();
  list += bigEndianBytes(8, 4) + bigEndianBytes(text, 4);
  list.append(6, '\0');
  list.append({4, 1});  // offset and reference widths
  list += bigEndianBytes(2, 8) + bigEndianBytes(0, 8) + bigEndianBytes(table, 8);
  return list;
}

TEST(PropertyList, ReadsBinaryListsWithinTheirShapeLimits) {
  const std::string notification = binaryPropertyList({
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
      {"a shared leaf", binaryPropertyList({arrayOf({1, 1, 1}), "\x51x"}), true},
      {"a shared container met again at the depth limit", sharedChainMetAgainDeeper(1), true},
      {"a shared container met again past the depth limit", sharedChainMetAgainDeeper(2), false},
      {"shared containers expanding past the size", nestedArrays(24, 2), false},
      {"a container holding itself", binaryPropertyList({arrayOf({0})}), false},
      {"a reference past the object table", binaryPropertyList({arrayOf({7})}), false},
      {"a count past the end", binaryPropertyList({std::string("\xAF\x13") += bigEndianBytes(1, 8)}), false},
      {"a key holding a NUL", binaryPropertyList({entryDict(1, 2), std::string("\x53k\0y", 4), "\x51v"}),
       false},
      {"a UTF-16 text holding a NUL", binaryPropertyList({arrayOf({1}), std::string("\x62\0a\0\0", 5)}),
       false},
      {"XML holding a NUL",
       "<plist><dict><key>k" + std::string(1, '\0') + "y</key><true/></dict></plist>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.bytes).has_value(), c.readable) << c.name;

  // One object repeated: copied at each reference, every one read.
  const auto repeated = parse(oneObjectRepeated(100000, 3));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, PropertyValue(PropertyValue::Array(100000, "aaa")));
  // A long string that a writer shares between many places: 1 KB read as 100 KB.
  const auto shared = parse(oneObjectRepeated(1000, 100));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, PropertyValue(PropertyValue::Array(1000, std::string(100, 'a'))));
  // A shared dictionary, taken twice by the top level and once below.
  const PropertyValue dict = PropertyValue::Dict{{"k", "v"}};
  EXPECT_EQ(parse(binaryPropertyList({arrayOf({2, 2, 3}), "\x51k", entryDict(1, 4), arrayOf({2}), "\x51v"})),
            PropertyValue(PropertyValue::Array{dict, dict, PropertyValue::Array{dict}}));
}

// A refused list says why: the reader's own words, which a refused file's
// error passes on.
TEST(PropertyList, ARefusalSaysWhatIsWrong) {
  std::string deepXml = "<plist>";
  for (int i = 0; i < 34; ++i) deepXml += "<array>";
  for (int i = 0; i < 34; ++i) deepXml += "</array>";
  deepXml += "</plist>";
  const std::string lateDate = binaryPropertyList({std::string("\x33").append(bigEndianBytes(std::bit_cast<uint64_t>(3e11), 8))});
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"garbage", "garbage", "not a property list"},
      {"nothing", "", "not a property list"},
      {"a cut binary list", "bplist00\x01\x02", "not a property list"},
      {"a container holding itself", binaryPropertyList({arrayOf({0})}), "not a property list"},
      {"XML nested too deep", deepXml, "not a property list nested at most 32 deep"},
      {"binary nested too deep", nestedArrays(33, 1), "not a property list nested at most 32 deep"},
      {"shared containers", nestedArrays(24, 2),
       "a property list whose shared containers expand past its size"},
      {"a shared string", oneObjectRepeated(1000, 70000),
       "a property list whose shared strings and data expand past 64 MiB"},
      {"a binary date after 9999", lateDate, "a date is outside the years 1 to 9999"},
      {"an XML date of the year 0", "<plist><date>0000-12-31T00:00:00Z</date></plist>",
       "a date is outside the years 1 to 9999"},
      {"too large", std::string((1 << 20) + 1, ' '), "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(c.bytes));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.reason) << c.name;
  }
}

// A binary list holding one date of `seconds`.
std::string binaryDate(double seconds) {
  return binaryPropertyList({std::string("\x33").append(bigEndianBytes(std::bit_cast<uint64_t>(seconds), 8))});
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
  // The XML form holds whole seconds: a fraction is refused, not cut off;
  // the binary form keeps it.
  const PropertyValue fraction = PropertyValue::Array{Date{-0.5}};
  EXPECT_EQ(encodePropertyList(fraction, PropertyListForm::kXml).error(),
            "a date holds a fraction of a second, which the XML form cannot hold");
  EXPECT_EQ(parse(encodePropertyList(fraction, PropertyListForm::kBinary).value()), fraction);
  EXPECT_EQ(parse(binaryDate(0.25)), PropertyValue(Date{0.25}));
}

// Another program's keys in a shared domain come back from a rewrite as
// they were read: a date before the year 1000 is written with a four-digit
// year (which standard readers require), a UID stays a UID, an unsigned
// integer above the signed range stays unsigned; from the binary form and
// from the XML form alike.
TEST(PropertyList, RewritingKeepsWhatWasRead) {
  const std::string binary = binaryPropertyList({
      std::string("\xD4") + bigEndianBytes(1, 4) + bigEndianBytes(2, 4) + bigEndianBytes(3, 4) + bigEndianBytes(4, 4) +
          bigEndianBytes(5, 4) + bigEndianBytes(6, 4) + bigEndianBytes(7, 4) + bigEndianBytes(8, 4),
      "\x52" "d1",
      "\x52" "d2",
      "\x53" "uid",
      "\x53" "max",
      std::string("\x33") + bigEndianBytes(std::bit_cast<uint64_t>(-60015927233.0), 8),  // 0099-03-04T05:06:07Z
      std::string("\x33") + bigEndianBytes(std::bit_cast<uint64_t>(-31588531201.0), 8),  // 0999-12-31T23:59:59Z
      "\x80\x07",                                                                   // UID 7
      std::string("\x14") + bigEndianBytes(0, 8) + bigEndianBytes(~uint64_t{0}, 8),            // 2^64 - 1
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

std::string xmlOf(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + value + "</plist>";
}

// A value is read whole and exactly, in every spelling the XML form allows:
// decimal digits are decimal even when led by a zero, white space around a
// number or date is not part of it, references and character data sections
// are text, and a line break read from the file is a line feed.
TEST(PropertyList, XmlValuesAreReadExactly) {
  using Date = PropertyValue::Date;
  struct Case {
    std::string xml;
    PropertyValue value;
  };
  const Case cases[] = {
      {"<integer>010</integer>", int64_t{10}},
      {"<integer>0x1F</integer>", int64_t{31}},
      {"<integer>+5</integer>", int64_t{5}},
      {"<integer>\n\t-9223372036854775808 </integer>", std::numeric_limits<int64_t>::min()},
      {"<integer>18446744073709551615</integer>", ~uint64_t{0}},
      {"<real>0.1</real>", 0.1},
      {"<real>-1e-300</real>", -1e-300},
      {"<real>+infinity</real>", std::numeric_limits<double>::infinity()},
      {"<real>2</real>", 2.0},
      {"<date> 2001-01-01T00:00:00Z\n</date>", Date{0.0}},
      {"<date>2000-02-29T23:59:59Z</date>", Date{-26438401.0}},
      {"<data>AA\nE=</data>", PropertyValue::Data{0, 1}},
      {"<data>/w</data>", PropertyValue::Data{0xFF}},
      {"<data></data>", PropertyValue::Data{}},
      {"<string>a&#13;b&#x1F600;&lt;&amp;&gt;&quot;&apos;</string>", "a\rb\xF0\x9F\x98\x80<&>\"'"},
      {"<string>a<![CDATA[<&]]>b<!-- not text --></string>", "a<&b"},
      {"<string>one\r\ntwo\rthree</string>", "one\ntwo\nthree"},
      {"<string/>", ""},
      {"<dict><key>CF$UID</key><integer>18446744073709551615</integer></dict>",
       PropertyValue::Uid{~uint64_t{0}}},
      {"<!-- before --><array><true></true> <false/><dict/></array>",
       PropertyValue::Array{true, false, PropertyValue::Dict{}}},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(xmlOf(c.xml)));
    ASSERT_TRUE(read) << c.xml << ": " << read.error();
    EXPECT_EQ(*read, c.value) << c.xml;
  }
}

// What cannot be read whole and exactly is refused, saying what is wrong
// with it, never taken as some other value; in the binary form too.
TEST(PropertyList, ValuesThatCannotBeReadExactlyAreRefused) {
  constexpr char kNotADate[] = "a date is not a day and time of the form YYYY-MM-DDTHH:MM:SSZ";
  constexpr char kDateOutside[] = "a date is outside the years 1 to 9999";
  constexpr char kNotAnInteger[] = "an integer is not a whole number in decimal or hexadecimal";
  constexpr char kIntegerOutside[] =
      "an integer is outside -9223372036854775808 to 18446744073709551615";
  constexpr char kNotAReal[] = "a real number is not a 64-bit floating-point number";
  constexpr char kNotData[] = "data is not in base64";
  constexpr char kNotAList[] = "not a property list";
  constexpr char kUnpaired[] = "a string holds a UTF-16 surrogate that is not part of a pair";
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {xmlOf("<date>garbage</date>"), kNotADate},
      {xmlOf("<date>10000-01-01</date>"), kNotADate},
      {xmlOf("<date>-0001-01-01</date>"), kNotADate},
      {xmlOf("<date>2001-01-01</date>"), kNotADate},
      {xmlOf("<date>2001-01-01T00:00:00.5Z</date>"), kNotADate},
      {xmlOf("<date>2001-01-01T00:00:00Zjunk</date>"), kNotADate},
      {xmlOf("<date>2001-02-29T00:00:00Z</date>"), kNotADate},
      {xmlOf("<date>2001-01-01T24:00:00Z</date>"), kNotADate},
      {xmlOf("<date>2001-01-01T00:00:60Z</date>"), kNotADate},
      {xmlOf("<date>10000-01-01T00:00:00Z</date>"), kDateOutside},
      {xmlOf("<date>0000-01-01T00:00:00Z</date>"), kDateOutside},
      {xmlOf("<integer>18446744073709551616</integer>"), kIntegerOutside},
      {xmlOf("<integer>-9223372036854775809</integer>"), kIntegerOutside},
      {xmlOf("<dict><key>CF$UID</key><integer>18446744073709551616</integer></dict>"),
       kIntegerOutside},
      {xmlOf("<integer>5abc</integer>"), kNotAnInteger},
      {xmlOf("<integer>1.5</integer>"), kNotAnInteger},
      {xmlOf("<integer></integer>"), kNotAnInteger},
      {xmlOf("<integer>-</integer>"), kNotAnInteger},
      {xmlOf("<integer>--1</integer>"), kNotAnInteger},
      {xmlOf("<integer>0x</integer>"), kNotAnInteger},
      {xmlOf("<real>garbage</real>"), kNotAReal},
      {xmlOf("<real>1e400</real>"), kNotAReal},
      {xmlOf("<real>1.5x</real>"), kNotAReal},
      {xmlOf("<data>!!</data>"), kNotData},
      {xmlOf("<data>A===</data>"), kNotData},
      {xmlOf("<data>AA=A</data>"), kNotData},
      {xmlOf("<string>a&#1;b</string>"), kNotAList},
      {xmlOf("<string>a\x01" "b</string>"), kNotAList},
      {xmlOf("<string>a&nbsp;b</string>"), kNotAList},
      {xmlOf("<string>\xFF</string>"), kNotAList},
      {xmlOf("<string>a<b/></string>"), kNotAList},
      {xmlOf("<true>yes</true>"), kNotAList},
      {xmlOf("<dict><key>a</key></dict>"), kNotAList},
      {xmlOf("<array>text</array>"), kNotAList},
      {xmlOf("<array></dict>"), kNotAList},
      {xmlOf("<true/><true/>"), kNotAList},
      {xmlOf("<null/>"), kNotAList},
      {xmlOf("<string>unended"), kNotAList},
      {binaryPropertyList({std::string("\x84\x01\0\0\0\0", 6)}), "a UID is larger than 4294967295"},
      {binaryPropertyList({std::string("\x14\0\0\0\0\0\0\0\x01", 9) + bigEndianBytes(0, 8)}),
       "an integer is wider than 64 bits"},
      {binaryPropertyList({"\x14" + bigEndianBytes(~uint64_t{0}, 8) + bigEndianBytes(~uint64_t{0}, 8)}),
       "an integer is wider than 64 bits"},
      // What the binary form holds but could not be written back as it is.
      {binaryPropertyList({arrayOf({1}), std::string("\x63\xD8\x00\x00\xE9\x00\x7A", 7)}), kUnpaired},
      {binaryPropertyList({arrayOf({1}), std::string("\x63\xDC\x00\xD8\x00\x00\x7A", 7)}), kUnpaired},
      {binaryPropertyList({arrayOf({1}), std::string("\x62\x00\x61\xD8\x3D", 5)}), kUnpaired},
      {binaryPropertyList({entryDict(1, 2), std::string("\x61\xDE\x00", 3), "\x51v"}), kUnpaired},
      {binaryPropertyList({arrayOf({1}), "\x52\xC3\xA9"}), "an ASCII string holds a byte above 127"},
      {binaryPropertyList({arrayOf({1}), "\x51\xE9"}), "an ASCII string holds a byte above 127"},
      {binaryPropertyList({"\xC1" + bigEndianBytes(1, 4), "\x51v"}),
       "a value is a set, which would be written back as an array"},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(c.bytes));
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.reason) << c.bytes;
  }
}

// The markup around the values is XML's, read as UTF-8 whatever the
// document declares. No entity may be declared and none is read from
// outside, so a document holds no more text than it spells out; a reference
// to an entity only the DTD of the standard DOCTYPE could declare is
// refused too. Nesting is bounded as in the binary form.
TEST(PropertyList, XmlDocumentsAreReadWithoutEntities) {
  constexpr char kDoctype[] =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
  // `true` inside `depth` containers, dictionaries and arrays in turn.
  const auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += i % 2 ? "<array>" : "<dict><key>k</key>";
      close.insert(0, i % 2 ? "</array>" : "</dict>");
    }
    return "<plist>" + open + "<true/>" + close + "</plist>";
  };
  PropertyValue deepest = true;
  for (int i = 32; i-- > 0;) {
    deepest = i % 2 ? PropertyValue(PropertyValue::Array{deepest})
                    : PropertyValue(PropertyValue::Dict{{"k", deepest}});
  }
  constexpr char kNotAList[] = "not a property list";
  struct Case {
    const char* name;
    std::string document;
    PropertyValue value;
    std::string reason;  // empty when the document reads as `value`
  };
  const Case cases[] = {
      {"the standard DOCTYPE", kDoctype + std::string("<plist version=\"1.0\"><true/></plist>"), true,
       ""},
      {"a byte order mark", "\xEF\xBB\xBF<plist><true/></plist>", true, ""},
      {"another encoding declared",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>\xC3\xA9</string></plist>",
       "\xC3\xA9", ""},
      {"a value at the depth limit", nested(32), deepest, ""},
      {"a value one deeper", nested(33), {}, "not a property list nested at most 32 deep"},
      {"an entity declared", "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><true/></plist>", {},
       kNotAList},
      {"entities that expand each other",
       "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<plist><string>&b;</string></plist>",
       {}, kNotAList},
      {"an external entity",
       "<!DOCTYPE plist [<!ENTITY a SYSTEM \"/etc/hostname\">]><plist><string>&a;</string></plist>",
       {}, kNotAList},
      {"an external parameter entity",
       "<!DOCTYPE plist [<!ENTITY % a SYSTEM \"/etc/hostname\"> %a;]><plist><true/></plist>", {},
       kNotAList},
      {"an entity of the DTD", kDoctype + std::string("<plist><string>&a;</string></plist>"), {},
       kNotAList},
      {"white space by reference between elements", "<plist><array>&#32;<true/></array></plist>", {},
       kNotAList},
      {"a character data section between elements",
       "<plist><array><![CDATA[ ]]><true/></array></plist>", {}, kNotAList},
      {"a declaration after white space", "\n<?xml version=\"1.0\"?><plist><true/></plist>", {},
       kNotAList},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(c.document));
    if (c.reason.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.value) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.reason) << c.name;
    }
  }
}

// Binary UIDs of every width up to 32 bits are read, and binary integers
// of 16 bytes that hold 64.
TEST(PropertyList, BinaryUidsAndWideIntegersWithinRangeAreRead) {
  struct Case {
    std::string object;
    PropertyValue value;
  };
  const Case cases[] = {
      {std::string("\x80\x07", 2), PropertyValue::Uid{7}},
      {std::string("\x81\x01\x00", 3), PropertyValue::Uid{256}},
      {"\x83" + bigEndianBytes(0xFFFFFFFF, 4), PropertyValue::Uid{0xFFFFFFFF}},
      {"\x87" + bigEndianBytes(0xFFFFFFFF, 8), PropertyValue::Uid{0xFFFFFFFF}},
      {"\x14" + bigEndianBytes(0, 8) + bigEndianBytes(5, 8), int64_t{5}},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(binaryPropertyList({arrayOf({1}), c.object})));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, PropertyValue(PropertyValue::Array{c.value}));
  }
}

// Each form written reads back as the very value, in this reader: every
// width of integer, reals to the last bit, text of any character the form
// holds, data of every length of its last group, dates (the binary form
// with their fractions), UIDs.
TEST(PropertyList, EachFormReadsBackAsWritten) {
  using Date = PropertyValue::Date;
  using Uid = PropertyValue::Uid;
  std::string many;  // past the widths of one-byte references and counts
  for (int i = 0; i < 300; ++i) many += "x";
  PropertyValue::Array wide;
  for (int64_t i = 0; i < 300; ++i) wide.push_back(i);
  const PropertyValue both = PropertyValue::Dict{
      {"integers", PropertyValue::Array{int64_t{0}, int64_t{255}, int64_t{256}, int64_t{65536},
                                        int64_t{4294967296}, int64_t{-1},
                                        std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), ~uint64_t{0}}},
      {"reals", PropertyValue::Array{0.1, -0.0, 5e-324, 1.7976931348623157e308, 1e21,
                                     -std::numeric_limits<double>::infinity()}},
      {"text", PropertyValue::Array{"", "plain", "line\r\nbreaks\ttab", "<&>]]>",
                                    "\xC3\xA9\xF0\x9F\x98\x80", many}},
      {"data", PropertyValue::Array{PropertyValue::Data{}, PropertyValue::Data{1},
                                    PropertyValue::Data{1, 2}, PropertyValue::Data{0, 255, 3}}},
      {"dates", PropertyValue::Array{Date{Date::kEarliest}, Date{-1.0}, Date{Date::kLatest}}},
      {"uids", PropertyValue::Array{Uid{0}, Uid{255}, Uid{256}, Uid{0xFFFFFFFF}}},
      {"nested", PropertyValue::Array{PropertyValue::Array{}, PropertyValue::Dict{}, wide}},
      {"\xC3\xA9 key & <more>", true},
  };
  for (const PropertyListForm form : {PropertyListForm::kXml, PropertyListForm::kBinary}) {
    const auto written = encodePropertyList(both, form);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(propertyListFormOf(bytesOf(*written)), form);
    const auto read = readPropertyList(bytesOf(*written));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, both) << *written;
    EXPECT_TRUE(std::signbit(*read->find("reals")->get<PropertyValue::Array>()->at(1).get<double>()));
  }
  // What the binary form alone holds.
  const PropertyValue binaryOnly = PropertyValue::Array{"\x01 control", Date{0.25}};
  const auto binary = encodePropertyList(binaryOnly, PropertyListForm::kBinary);
  ASSERT_TRUE(binary);
  EXPECT_EQ(parse(*binary), binaryOnly);
  // A real that is no number survives both.
  for (const PropertyListForm form : {PropertyListForm::kXml, PropertyListForm::kBinary}) {
    const auto nan = parse(encodePropertyList(std::numeric_limits<double>::quiet_NaN(), form).value());
    ASSERT_TRUE(nan && nan->get<double>());
    EXPECT_TRUE(std::isnan(*nan->get<double>()));
  }
}

// A value a form cannot hold as it is is refused, saying why.
TEST(PropertyList, AFormRefusesWhatItCannotHold) {
  struct Case {
    PropertyListForm form;
    PropertyValue value;
    std::string reason;
  };
  constexpr char kXmlCannotHold[] = "a string holds a character the XML form cannot hold";
  const Case cases[] = {
      {PropertyListForm::kXml, "\x01", kXmlCannotHold},
      {PropertyListForm::kXml, "\xEF\xBF\xBF", kXmlCannotHold},  // U+FFFF
      {PropertyListForm::kXml, "\xFF", kXmlCannotHold},
      {PropertyListForm::kXml, PropertyValue::Dict{{"\x01", true}}, kXmlCannotHold},
      {PropertyListForm::kXml, PropertyValue::Date{0.5},
       "a date holds a fraction of a second, which the XML form cannot hold"},
      {PropertyListForm::kBinary, std::string("a\0b", 3), "a string is not UTF-8 without NUL characters"},
      {PropertyListForm::kBinary, "\xC3", "a string is not UTF-8 without NUL characters"},
      {PropertyListForm::kBinary, PropertyValue::Uid{uint64_t{1} << 32}, "a UID is larger than 4294967295"},
  };
  for (const Case& c : cases) {
    const auto written = encodePropertyList(PropertyValue::Array{c.value}, c.form);
    ASSERT_FALSE(written) << c.reason;
    EXPECT_EQ(written.error(), c.reason);
  }
}

// A file's writer stops where the file would pass its limit: nothing of
// the value past that point is encoded, so that a value that would be far
// larger (a file of strings shared many times, as read) costs no more than
// the limit. A value the form cannot hold, just after that point, is never
// reached; the refusal gives the limit, and the file is left as it was.
TEST(PropertyList, AFileWriterStopsWhereTheFilePassesItsLimit) {
  constexpr size_t kLimit = 4096;
  const PropertyListLimits limits{.maxBytes = kLimit};
  std::string beyondAscii;
  while (beyondAscii.size() < kLimit) beyondAscii += "\xC3\xA9\xF0\x9F\x98\x80";
  PropertyValue::Dict keys;
  for (size_t i = 0; keys.size() < kLimit / 8; ++i) keys.emplace("key" + std::to_string(i), true);
  struct Case {
    const char* name;
    PropertyValue value;
  };
  const Case cases[] = {
      {"a long string", std::string(kLimit, 'a')},
      {"a long string beyond ASCII", beyondAscii},
      {"many short strings", PropertyValue::Array(kLimit / 4, "abc")},
      {"many booleans", PropertyValue::Array(kLimit, true)},
      {"long data", PropertyValue::Data(kLimit, 7)},
      {"many keys", keys},
  };
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "domain.plist";
  std::ofstream(file) << "as it was";
  for (const PropertyListForm form : {PropertyListForm::kXml, PropertyListForm::kBinary}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (form == PropertyListForm::kXml ? ", XML" : ", binary");
      // "\xFF" is in neither form.
      const PropertyValue::Dict dict{{"a", c.value}, {"b", "\xFF"}};
      const SaveResult written = writePropertyListFile(file, dict, form, limits);
      ASSERT_FALSE(written) << name;
      EXPECT_EQ(written.error().message(),
                "could not save " + file.string() + ": it would be larger than 4096 bytes")
          << name;
      EXPECT_EQ(testing::fileContents(file), "as it was") << name;
    }
  }
  // A file exactly as large as the limit is written, in either form.
  for (const PropertyListForm form : {PropertyListForm::kXml, PropertyListForm::kBinary}) {
    const auto domain = [](size_t length) {
      return PropertyValue::Dict{{"a", std::string(length, 'a')}};
    };
    const size_t length = 3000 + kLimit - encodePropertyList(domain(3000), form)->size();
    ASSERT_EQ(encodePropertyList(domain(length), form)->size(), kLimit);
    EXPECT_TRUE(writePropertyListFile(file, domain(length), form, limits));
    EXPECT_EQ(std::filesystem::file_size(file), kLimit);
    EXPECT_FALSE(writePropertyListFile(file, domain(length + 1), form, limits));
    EXPECT_EQ(std::filesystem::file_size(file), kLimit);
  }
}

// A list read to be written back is refused, before anything is built,
// when what it would be written as could never fit: a string shared
// between a thousand places is written a thousand times. Entries the
// caller replaces are left out of the count, and so is what the reader
// would not build as it is counted (a key given twice, by one object or
// two of the same text) or at all (a key that is no string). A list that
// is refused is one the writer refuses too.
TEST(PropertyList, AListToBeWrittenBackIsRefusedWhenItCouldNeverFit) {
  using Array = PropertyValue::Array;
  using Dict = PropertyValue::Dict;
  constexpr size_t kLimit = 64 << 10;
  const std::string refused = "it would be larger than 65536 bytes";
  const auto refs = [](std::initializer_list<uint32_t> objects) {
    std::string out;
    for (const uint32_t object : objects) out += bigEndianBytes(object, 4);
    return out;
  };
  const std::string thousand = testing::sharedStringDomain(1000, 4096);
  // The objects of that domain: its top level, keys "Big" and "Keep", the
  // array, true and the string.
  const auto domainWith = [&](const std::string& top, const std::string& keep) {
    std::string big = "\xAF\x12" + bigEndianBytes(1000, 4);
    for (int i = 0; i < 1000; ++i) big += bigEndianBytes(5, 4);
    return binaryPropertyList(
        {top, "\x53" "Big", keep, big, "\x09", testing::longAsciiObject(4096)});
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::function<bool(const std::string&)> replaced;
    std::optional<std::string> refusal;
    size_t limit = kLimit;
  };
  const Case cases[] = {
      {"a 4 KiB string in 1000 places", thousand, nullptr, refused},
      {"a 60-byte string in 16,000 places", testing::sharedStringDomain(16000, 60), nullptr,
       refused},
      {"the shared key replaced", thousand, [](const std::string& key) { return key == "Big"; },
       {}},
      {"another key replaced", thousand, [](const std::string& key) { return key == "Keep"; },
       refused},
      {"the shared key given twice, the last time true",
       domainWith("\xD2" + refs({1, 1, 3, 4}), "\x54" "Keep"), nullptr, {}},
      {"the shared key given twice by another object of the same text",
       domainWith("\xD2" + refs({1, 2, 3, 4}), std::string("\x63\0B\0i\0g", 7)), nullptr, {}},
      {"a key given twice in a dictionary below",
       domainWith("\xD1" + refs({1, 2}), "\xD2" + refs({1, 1, 3, 4})), nullptr, {}},
      {"a key that is no string", domainWith("\xD2" + refs({1, 4, 3, 4}), "\x54" "Keep"), nullptr,
       "not a property list"},
      {"an array at the top", domainWith("\xA1" + refs({3}), "\x54" "Keep"), nullptr, {}},
      {"the XML form", *toXmlPropertyList(Dict{{"k", std::string(100, 'a')}}), nullptr, {}, 10},
  };
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "domain.plist";
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(c.bytes),
                                       {.writtenBackWithin = c.limit, .replaced = c.replaced});
    auto plain = readPropertyList(bytesOf(c.bytes));
    if (!c.refusal) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *plain) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), *c.refusal) << c.name;
    if (!plain) continue;
    // The writer refuses what is left too.
    Dict& left = *plain->get<Dict>();
    if (c.replaced) std::erase_if(left, [&](const auto& entry) { return c.replaced(entry.first); });
    const SaveResult written = writePropertyListFile(file, left, PropertyListForm::kBinary,
                                                     {.maxBytes = c.limit});
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().reason, *c.refusal) << c.name;
  }
  // Exactly as large as the limit, a list is read.
  const std::string ones = encodePropertyList(Dict{{"k", Array(3000, int64_t{1})}},
                                              PropertyListForm::kBinary).value();
  EXPECT_TRUE(readPropertyList(bytesOf(ones), {.writtenBackWithin = ones.size()}));
}

// A file read a key at a time gives what a whole read gives: each key's
// value, however its objects are shared; the same refusal, in the same
// words, as it is read, whichever value holds what is refused; and every
// value, the changed ones as they were changed, when it is taken whole.
TEST(PropertyList, AFileReadAKeyAtATimeGivesWhatAWholeReadGives) {
  const auto refs = [](std::initializer_list<uint32_t> objects) {
    std::string out;
    for (const uint32_t object : objects) out += bigEndianBytes(object, 4);
    return out;
  };
  // {"k": [[[...]]]}, 33 arrays deep below the top level.
  std::vector<std::string> deep{entryDict(1, 2), "\x51k"};
  for (uint32_t i = 2; i < 34; ++i) deep.push_back(arrayOf({i + 1}));
  deep.push_back(arrayOf({}));
  // {"k": "\xD8\x00" (half of a surrogate pair), "s": a set holding "k"}
  const std::string unwritable = binaryPropertyList(
      {"\xD2" + refs({1, 2, 3, 4}), "\x51k", "\x51s", std::string("\x61\xD8\0", 3), "\xC1" + refs({1})});
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    PropertyListLimits limits = {};
  };
  const Case cases[] = {
      {"dictionaries in dictionaries",
       binaryPropertyList({entryDict(1, 2), "\x53req", entryDict(3, 4), "\x54" "body", "\x52Hi"})},
      {"a dictionary shared between keys and within one",
       binaryPropertyList({"\xD3" + refs({1, 2, 7, 3, 4, 3}), "\x51" "a", "\x51" "b", entryDict(5, 6),
                           arrayOf({3, 3}), "\x51k", "\x51v", "\x51" "c"})},
      {"a string in 1000 places", testing::sharedStringDomain(1000, 100)},
      {"a key given twice", binaryPropertyList({"\xD2" + refs({1, 1, 2, 3}), "\x51k", "\x10\x01", "\x10\x02"})},
      {"the XML form",
       *toXmlPropertyList(PropertyValue::Dict{{"a", PropertyValue::Array{"x", int64_t{1}}}, {"b", true}})},
      {"an empty dictionary", binaryPropertyList({"\xD0"})},
      {"no file", std::nullopt},
      {"an array at the top", binaryPropertyList({arrayOf({1}), "\x51x"})},
      {"a key that is no string, below the top level",
       binaryPropertyList({entryDict(1, 2), "\x51k", arrayOf({3}), entryDict(4, 4), "\x10\x01"})},
      {"a key that is no string at the top level", binaryPropertyList({entryDict(1, 1), "\x10\x01"})},
      {"a date after 9999 below the top level",
       binaryPropertyList({entryDict(1, 2), "\x51" "d", arrayOf({3}),
                           "\x33" + bigEndianBytes(std::bit_cast<uint64_t>(3e11), 8)})},
      {"nested too deep below the top level", binaryPropertyList(deep)},
      {"not a property list", "bplist00 and no more"},
      {"what could never be written back within 1 MiB", testing::sharedStringDomain(262000, 60),
       {.writtenBackWithin = 1 << 20}},
      {"what cannot be written back", unwritable},
      {"what cannot be written back, never to be", unwritable, {.neverWrittenBack = true}},
  };
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "domain.plist";
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.bytes) std::ofstream(file) << *c.bytes;
    const auto whole = readPropertyListFile(file, c.limits);
    auto byKey = readLazyPropertyListFile(file, c.limits);
    if (!whole) {
      ASSERT_FALSE(byKey) << c.name;
      EXPECT_EQ(byKey.error(), whole.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(byKey) << c.name << ": " << byKey.error().message();
    EXPECT_EQ(byKey->form, whole->form) << c.name;
    for (const auto& [key, value] : whole->values) {
      const PropertyValue* read = byKey->values.find(key);
      ASSERT_NE(read, nullptr) << c.name << ": " << key;
      EXPECT_EQ(*read, value) << c.name << ": " << key;
    }
    EXPECT_EQ(byKey->values.find("missing"), nullptr) << c.name;
    // Taken whole after a change, a removal and a value read: the others
    // are built then.
    auto taken = readLazyPropertyListFile(file, c.limits);
    ASSERT_TRUE(taken) << c.name;
    PropertyValue::Dict expected = whole->values;
    const auto change = [&](const std::string& key, std::optional<PropertyValue> value) {
      taken->values.put(key, value);
      if (value) {
        expected.insert_or_assign(key, *value);
      } else {
        expected.erase(key);
      }
    };
    change("added", PropertyValue("new"));
    if (!whole->values.empty()) {
      (void)taken->values.find(whole->values.rbegin()->first);
      change(whole->values.begin()->first, std::nullopt);
    }
    const auto values = std::move(taken->values).take();
    ASSERT_TRUE(values) << c.name << ": " << values.error();
    EXPECT_EQ(*values, expected) << c.name;
  }
}

// Binary lists as other writers lay them out: objects this program's
// writer never makes (4-byte reals, integers of every width, counts in
// integers of their own, shared keys, keys given twice, UTF-16 keys) are
// read as they stand; anything else a reader could only guess at is refused.
TEST(PropertyList, BinaryObjectsOfOtherWritersAreReadExactly) {
  using Array = PropertyValue::Array;
  using Dict = PropertyValue::Dict;
  // A top-level array of `objects` (objects 1, 2, ...).
  const auto arrayHolding = [](const std::vector<std::string>& objects) {
    std::vector<uint32_t> refs;
    for (uint32_t i = 1; i <= objects.size(); ++i) refs.push_back(i);
    std::vector<std::string> all = {arrayOf(refs)};
    all.insert(all.end(), objects.begin(), objects.end());
    return binaryPropertyList(all);
  };
  std::string fifteen = "\xAF\x11" + bigEndianBytes(15, 2);  // 15 items, counted in 2 bytes
  for (int i = 0; i < 15; ++i) fifteen += bigEndianBytes(1, 4);
  // {"k": "v", "j": "k", "k": "x"}
  const std::string twoKeys = "\xD3" + bigEndianBytes(1, 4) + bigEndianBytes(2, 4) + bigEndianBytes(1, 4) +
                              bigEndianBytes(3, 4) + bigEndianBytes(1, 4) + bigEndianBytes(4, 4);
  struct Case {
    const char* name;
    std::string bytes;
    PropertyValue value;
  };
  const Case cases[] = {
      {"a 4-byte real", arrayHolding({"\x22" + bigEndianBytes(std::bit_cast<uint32_t>(1.5f), 4)}),
       Array{1.5}},
      {"integers of 1, 2, 4 and 8 bytes",
       arrayHolding({"\x10\xFF", "\x11\xFF\xFF", "\x12" + bigEndianBytes(0xFFFFFFFF, 4),
                     "\x13" + bigEndianBytes(~uint64_t{0}, 8)}),
       Array{int64_t{255}, int64_t{65535}, int64_t{4294967295}, int64_t{-1}}},
      {"a count in an integer of its own", binaryPropertyList({fifteen, "\x09"}), Array(15, true)},
      {"a key given twice, a key shared with a value",
       binaryPropertyList({twoKeys, "\x51k", "\x51j", "\x51v", "\x51x"}), Dict{{"k", "x"}, {"j", "k"}}},
      {"a UTF-16 key, a byte order mark and a noncharacter",
       binaryPropertyList(
           {entryDict(1, 2), std::string("\x61\x00\xE9", 3), std::string("\x62\xFE\xFF\xFF\xFE", 5)}),
       Dict{{"\xC3\xA9", "\xEF\xBB\xBF\xEF\xBF\xBE"}}},
      {"a surrogate pair and an empty string",
       arrayHolding({std::string("\x62\xD8\x3D\xDE\x00", 5), "\x60"}), Array{"\xF0\x9F\x98\x80", ""}},
  };
  for (const Case& c : cases) {
    const auto read = readPropertyList(bytesOf(c.bytes));
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.value) << c.name;
  }

  const std::string malformed[] = {
      binaryPropertyList({entryDict(1, 2), "\x10\x05", "\x51v"}),  // keys that are no strings
      binaryPropertyList({entryDict(1, 2), arrayOf({}), "\x51v"}),
      binaryPropertyList({entryDict(1, 2), "\x41k", "\x51v"}),
      binaryPropertyList({entryDict(1, 2), "\x80\x01", "\x51v"}),
      binaryPropertyList({arrayOf({1, 2}), "\x45" "abcde", entryDict(1, 3), "\x51v"}),  // met before
      arrayHolding({"\x21" + bigEndianBytes(0, 2)}),  // a real of 2 bytes
      arrayHolding({"\x15" + std::string(24, '\0') + bigEndianBytes(1, 8)}),  // an integer of 32 bytes
      arrayHolding({"\x32" + bigEndianBytes(0, 4)}),  // a date of 4 bytes
      arrayHolding({std::string(1, '\0')}),  // null, then fill
      arrayHolding({"\x0F"}),
      arrayHolding({"\x71" "a"}),  // kinds no writer uses
      arrayHolding({"\x90"}),
      arrayHolding({"\xB0"}),
      arrayHolding({"\xE0"}),
      arrayHolding({"\xF0"}),
      arrayHolding({"\x45\x01"}),  // data, an integer and a UID cut off by the offset table
      arrayHolding({"\x13\x01"}),
      arrayHolding({"\x83\x01"}),
      arrayHolding({"\x5F\x22" + bigEndianBytes(0, 4) + "ab"}),  // a count that is no integer
      arrayHolding({"\x4F\x14" + bigEndianBytes(0, 8) + bigEndianBytes(1, 8) + "a"}),  // of 16 bytes
  };
  for (const std::string& bytes : malformed) {
    const auto read = readPropertyList(bytesOf(bytes));
    ASSERT_FALSE(read) << ::testing::PrintToString(bytes);
    EXPECT_EQ(read.error(), "not a property list") << ::testing::PrintToString(bytes);
  }
}

// A list that is only read, never written back (a notification's text, to
// be spoken), takes what could not be written back as near as it can be,
// where a list to be written back is refused.
TEST(PropertyList, AListNeverWrittenBackTakesWhatCannotBeAsNearAsItCan) {
  const PropertyListLimits neverWrittenBack{.neverWrittenBack = true};
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string object;
    PropertyValue value;
  };
  const Case cases[] = {
      {"a high surrogate before other text", std::string("\x63\xD8\x00\x00\xE9\x00\x7A", 7),
       replacement + "\xC3\xA9z"},
      {"a low surrogate before a high one", std::string("\x63\xDC\x00\xD8\x00\x00\x7A", 7),
       replacement + replacement + "z"},
      {"a high surrogate at the end", std::string("\x62\x00\x61\xD8\x3D", 5), "a" + replacement},
      {"a pair between lone halves", std::string("\x64\xDC\x00\xD8\x3D\xDE\x00\xD8\x00", 9),
       replacement + "\xF0\x9F\x98\x80" + replacement},
      {"an ASCII string of UTF-8", "\x53" "a\xC3\xA9", "a" + replacement + replacement},
      {"a set", "\xC1" + bigEndianBytes(2, 4), PropertyValue::Array{"v"}},
  };
  for (const Case& c : cases) {
    const std::string list = binaryPropertyList({arrayOf({1}), c.object, "\x51v"});
    EXPECT_FALSE(readPropertyList(bytesOf(list))) << c.name;
    const auto read = readPropertyList(bytesOf(list), neverWrittenBack);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, PropertyValue(PropertyValue::Array{c.value})) << c.name;
  }
  // Nothing else is taken that would be refused.
  const std::string nul = binaryPropertyList({arrayOf({1}), std::string("\x62\0a\0\0", 5)});
  EXPECT_EQ(readPropertyList(bytesOf(nul), neverWrittenBack).error(), "not a property list");
}

}  // namespace
}  // namespace platform
