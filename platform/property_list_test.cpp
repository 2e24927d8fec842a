#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <string>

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
  const auto back = parse(toXmlPropertyList(value));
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
  const std::string xml = toXmlPropertyList(PropertyValue::Array{"x"});
  EXPECT_TRUE(parse(xml));
  EXPECT_FALSE(parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()),
                                 PropertyListLimits{.maxBytes = 10}));
}

}  // namespace
}  // namespace platform
