#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/temp_dir.h"

namespace platform {
namespace {

constexpr char kDomain[] = "com.example.prefs";

std::string key(size_t i) {
  std::string k = "k";
  k += std::to_string(i);
  return k;
}

TEST(PreferenceValues, TypedReadsKeepTheTypesApart) {
  using A = PropertyValue::Array;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PreferenceValue value;
    std::optional<bool> b;
    std::optional<int32_t> exact, truncated;
    std::optional<double> real;
  };
  const Case cases[] = {
      {std::nullopt, {}, {}, {}, {}},
      {PropertyValue(true), true, {}, {}, {}},
      {PropertyValue(int64_t{-7}), {}, -7, -7, -7.0},
      {PropertyValue(int64_t{1} << 31), {}, {}, std::numeric_limits<int32_t>::max(), 2147483648.0},
      {PropertyValue(int64_t{-1} << 40), {}, {}, std::numeric_limits<int32_t>::min(), -1099511627776.0},
      {PropertyValue(3.0), {}, 3, 3, 3.0},
      {PropertyValue(-2.75), {}, {}, -2, -2.75},
      {PropertyValue(1e12), {}, {}, std::numeric_limits<int32_t>::max(), 1e12},
      {PropertyValue("1"), {}, {}, {}, {}},
      {PropertyValue(A{}), {}, {}, {}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(boolValue(c.value), c.b) << i;
    EXPECT_EQ(exactInt32Value(c.value), c.exact) << i;
    EXPECT_EQ(truncatedInt32Value(c.value), c.truncated) << i;
    EXPECT_EQ(doubleValue(c.value), c.real) << i;
  }
  EXPECT_EQ(truncatedInt32Value(PropertyValue(nan)), 0);
  EXPECT_EQ(exactInt32Value(PropertyValue(nan)), std::nullopt);

  EXPECT_EQ(stringValue(PropertyValue("x")), "x");
  EXPECT_EQ(stringValue(PropertyValue(int64_t{1})), std::nullopt);
  EXPECT_EQ(stringArrayValue(PropertyValue(A{"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stringArrayValue(PropertyValue(A{"a", int64_t{2}})), std::nullopt);
}

TEST(FilePreferences, ChangesReachOtherProcessesAtSynchronisation) {
  testing::TempDir dir;
  FilePreferences writer(dir.path()), reader(dir.path());
  const PropertyValue values[] = {
      PropertyValue(true),
      PropertyValue(int64_t{-2147483648}),
      PropertyValue(int64_t{4294967295}),
      PropertyValue(-4.5),
      PropertyValue(std::numeric_limits<double>::infinity()),
      PropertyValue("Tom & <Jerry>"),
      PropertyValue(PropertyValue::Array{"a", int64_t{1}}),
      PropertyValue(PropertyValue::Data{1, 2, 3}),
  };
  EXPECT_EQ(reader.copyValue("k0", kDomain), std::nullopt);
  for (size_t i = 0; i < std::size(values); ++i) {
    writer.setValue(key(i), values[i], kDomain);
  }
  EXPECT_EQ(writer.copyValue("k0", kDomain), values[0]);  // seen here at once
  EXPECT_TRUE(reader.synchronize(kDomain));
  EXPECT_EQ(reader.copyValue("k0", kDomain), std::nullopt);  // not stored yet

  EXPECT_TRUE(writer.synchronize(kDomain));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "com.example.prefs.plist"));
  EXPECT_EQ(reader.copyValue("k0", kDomain), std::nullopt);  // until the reader synchronises
  reader.synchronize(kDomain);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(reader.copyValue(key(i), kDomain), values[i]) << i;
  }

  // Both sides' changes are kept; nothing removes a key.
  reader.setValue("fromReader", PropertyValue("r"), kDomain);
  writer.setValue("k0", std::nullopt, kDomain);
  EXPECT_TRUE(reader.synchronize(kDomain));
  EXPECT_TRUE(writer.synchronize(kDomain));
  EXPECT_EQ(writer.copyValue("fromReader", kDomain), PropertyValue("r"));
  EXPECT_EQ(writer.copyValue("k0", kDomain), std::nullopt);
  EXPECT_EQ(writer.copyValue("k1", kDomain), values[1]);
}

TEST(FilePreferences, UnreadableFilesReadAsEmptyAndBadDomainNamesStayInMemory) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "com.example.prefs.plist") << "not a property list";
  FilePreferences prefs(dir.path());
  EXPECT_EQ(prefs.copyValue("k", kDomain), std::nullopt);
  prefs.setValue("k", PropertyValue(int64_t{1}), kDomain);
  EXPECT_TRUE(prefs.synchronize(kDomain));
  EXPECT_EQ(FilePreferences(dir.path()).copyValue("k", kDomain), PropertyValue(int64_t{1}));

  for (const char* bad : {"", "../escape", "a/b", ".hidden"}) {
    prefs.setValue("k", PropertyValue(true), bad);
    EXPECT_FALSE(prefs.synchronize(bad)) << bad;
    EXPECT_EQ(prefs.copyValue("k", bad), PropertyValue(true)) << bad;
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.plist"));
}

TEST(MemoryPreferences, CountsSynchronisationsAndLogsWrites) {
  auto log = std::make_shared<CallLog>();
  MemoryPreferences prefs(log);
  prefs.setValue("k", PropertyValue(true), kDomain);
  prefs.synchronize(kDomain);
  prefs.synchronize(kDomain);
  EXPECT_EQ(prefs.synchronizations(kDomain), 2);
  EXPECT_EQ(prefs.synchronizations("other"), 0);
  EXPECT_EQ(prefs.copyValue("k", kDomain), PropertyValue(true));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"set com.example.prefs k",
                                                      "sync com.example.prefs",
                                                      "sync com.example.prefs"}));
}

}  // namespace
}  // namespace platform
