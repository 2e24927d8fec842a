#include "platform/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <set>

#include "platform/testing/call_log.h"
#include "platform/testing/memory_preferences.h"
#include "platform/testing/property_list_bytes.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"

namespace {
std::atomic<size_t> g_allocated{0};  // bytes asked of operator new
}  // namespace

// The plain forms and their nothrow twin count what they hand out; the
// array and aligned forms keep the library's own pairs.
void* operator new(size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// GCC takes these replacements' free() for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace platform {
namespace {

using testing::bigEndianBytes;
using testing::binaryPropertyList;

// "p<process>-<k>", or the prefix "p<process>-" for k = -1. (Written with
// append: operator+ on a literal trips a false -Wrestrict warning in GCC 12.)
std::string processKey(int process, int k) {
  std::string name("p");
  name.append(std::to_string(process)).append("-");
  return k < 0 ? name : name.append(std::to_string(k));
}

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
  EXPECT_TRUE(reader.synchronize(kDomain));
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

TEST(FilePreferences, BadDomainNamesStayInMemory) {
  testing::TempDir dir;
  FilePreferences prefs(dir.path());
  for (const char* bad : {"", "../escape", "a/b", ".hidden"}) {
    prefs.setValue("k", PropertyValue(true), bad);
    EXPECT_FALSE(prefs.synchronize(bad)) << bad;
    EXPECT_EQ(prefs.copyValue("k", bad), PropertyValue(true)) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.plist"));
}

// A domain's file that exists but cannot be read is never replaced by the
// keys just set: the changes fail, naming the file and the reason, and the
// file keeps its bytes. Only a missing file counts as an empty domain.
TEST(FilePreferences, AStoredDomainThatCannotBeReadIsNeverOverwritten) {
  constexpr char kNotADate[] = "a date is not a day and time of the form YYYY-MM-DDTHH:MM:SSZ";
  constexpr char kIntegerOutside[] =
      "an integer is outside -9223372036854775808 to 18446744073709551615";
  // A domain of one key "k" holding `value`, in each form.
  const auto inDomain = [](const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>k</key>\n\t" + value + "\n</dict>\n</plist>\n";
  };
  const auto inBinaryDomain = [](const std::string& object) {
    return binaryPropertyList({"\xD1" + bigEndianBytes(1, 4) + bigEndianBytes(2, 4), "\x51k", object});
  };
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "com.example.prefs.plist";
  const auto writeText = [&](const std::string& text) { std::ofstream(file) << text; };
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "<array>";
  for (int i = 0; i < 33; ++i) deep += "</array>";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"not a property list", [&] { writeText("not a property list"); }, "not a property list"},
      {"nested too deep",
       [&] { writeText("<plist><dict><key>k</key>" + deep + "</dict></plist>"); },
       "not a property list nested at most 32 deep"},
      {"not a dictionary", [&] { writeText(*toXmlPropertyList(PropertyValue::Array{"a"})); },
       "not a dictionary"},
      {"a date out of range",
       [&] { writeText("<plist><dict><key>k</key><date>0000-06-01T00:00:00Z</date></dict></plist>"); },
       "a date is outside the years 1 to 9999"},
      // Values another writer left that could only be read as something
      // else: dates, integers and UIDs of the XML form, then of the binary.
      {"an XML date that is no date", [&] { writeText(inDomain("<date>garbage</date>")); },
       kNotADate},
      {"an XML date of the year 10000", [&] { writeText(inDomain("<date>10000-01-01</date>")); },
       kNotADate},
      {"an XML date of the year -1", [&] { writeText(inDomain("<date>-0001-01-01</date>")); },
       kNotADate},
      {"an XML date past 9999",
       [&] { writeText(inDomain("<date>10000-01-01T00:00:00Z</date>")); },
       "a date is outside the years 1 to 9999"},
      {"an XML integer of 2^64",
       [&] { writeText(inDomain("<integer>18446744073709551616</integer>")); }, kIntegerOutside},
      {"an XML integer with more after it",
       [&] { writeText(inDomain("<integer>12abc</integer>")); },
       "an integer is not a whole number in decimal or hexadecimal"},
      {"an XML UID of 2^64",
       [&] {
         writeText(inDomain("<dict><key>CF$UID</key><integer>18446744073709551616</integer></dict>"));
       },
       kIntegerOutside},
      {"a binary UID of 2^32",
       [&] { writeText(inBinaryDomain(std::string("\x84\x01\0\0\0\0", 6))); },
       "a UID is larger than 4294967295"},
      {"a binary date past 9999",
       [&] { writeText(inBinaryDomain("\x33" + bigEndianBytes(std::bit_cast<uint64_t>(3e11), 8))); },
       "a date is outside the years 1 to 9999"},
      // Values of the binary form that would be written back as others.
      {"a binary string holding half of a surrogate pair",
       [&] { writeText(inBinaryDomain(std::string("\x63\xD8\x00\x00\xE9\x00\x7A", 7))); },
       "a string holds a UTF-16 surrogate that is not part of a pair"},
      {"a binary set", [&] { writeText(inBinaryDomain("\xC1" + bigEndianBytes(1, 4))); },
       "a value is a set, which would be written back as an array"},
      {"a binary ASCII string holding UTF-8", [&] { writeText(inBinaryDomain("\x52\xC3\xA9")); },
       "an ASCII string holds a byte above 127"},
      {"a binary dictionary whose key is no string",
       [&] {
         writeText(binaryPropertyList({"\xD1" + bigEndianBytes(1, 4) + bigEndianBytes(2, 4), "\x51k",
                                       "\xD1" + bigEndianBytes(3, 4) + bigEndianBytes(3, 4), "\x10\x01"}));
       },
       "not a property list"},
      {"over the size limit", [&] { writeText(std::string((1 << 20) + 1, ' ')); },
       "larger than 1048576 bytes"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(file);
    c.make();
    const std::string before = testing::fileContents(file);
    FilePreferences prefs(dir.path());
    prefs.setValue("new", PropertyValue(true), kDomain);
    const SaveResult saved = prefs.synchronize(kDomain);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), "could not read " + file.string() + ": " + c.reason)
        << c.name;
    EXPECT_EQ(testing::fileContents(file), before) << c.name;
    // The failed change is dropped: reads show what is stored, and a
    // synchronisation that only reads says why that is nothing.
    EXPECT_EQ(prefs.copyValue("new", kDomain), std::nullopt) << c.name;
    const SaveResult reread = prefs.synchronize(kDomain);
    ASSERT_FALSE(reread) << c.name;
    EXPECT_EQ(reread.error(), saved.error()) << c.name;
    EXPECT_EQ(prefs.copyValue("k", kDomain), std::nullopt) << c.name;
  }
}

// `v` with each UID as the dictionary the XML form writes for it, which
// is what a reader that knows no UIDs reads from that form.
PropertyValue uidsAsDictionaries(const PropertyValue& v) {
  if (const auto* uid = v.get<PropertyValue::Uid>()) {
    return PropertyValue::Dict{{"CF$UID", PropertyValue(uid->index)}};
  }
  if (const auto* array = v.get<PropertyValue::Array>()) {
    PropertyValue::Array out;
    for (const PropertyValue& item : *array) out.push_back(uidsAsDictionaries(item));
    return out;
  }
  if (const auto* dict = v.get<PropertyValue::Dict>()) {
    PropertyValue::Dict out;
    for (const auto& [key, item] : *dict) out.emplace(key, uidsAsDictionaries(item));
    return out;
  }
  return v;
}

// A domain is written back in the form it was read in, so that a change of
// one key leaves every other key as each reader read it: a binary domain
// keeps text the XML form cannot hold and dates to the fraction of a
// second, an XML domain keeps what only it holds (UIDs above 32 bits); a
// domain the store makes is XML. Python's plistlib, where installed, reads
// every file the same.
TEST(FilePreferences, ADomainKeepsItsFormAndOtherReadersReadItTheSame) {
  using Date = PropertyValue::Date;
  const PropertyValue::Dict shared = {
      {"Text", "tab\t, CR\r, LF\n, \xC3\xA9, \xF0\x9F\x98\x80, <&>"},
      {"Numbers", PropertyValue::Array{std::numeric_limits<int64_t>::min(), ~uint64_t{0}, 0.1,
                                       -0.0, 1e-300}},
      {"Data", PropertyValue::Data{0, 1, 255}},
      {"Archive", PropertyValue::Dict{{"$top", PropertyValue::Uid{4294967295}}}},
  };
  struct Case {
    const char* name;
    PropertyListForm form;
    PropertyValue::Dict stored;
  };
  PropertyValue::Dict binary = shared, xml = shared;
  binary.insert({{"Control", "bell \x07, start of heading \x01"}, {"When", Date{-0.25}}});
  xml.insert({{"When", Date{-60015927233.0}}, {"Uid", PropertyValue::Uid{~uint64_t{0}}}});
  const Case cases[] = {
      {"binary", PropertyListForm::kBinary, binary},
      {"XML", PropertyListForm::kXml, xml},
      {"new", PropertyListForm::kXml, {}},
  };
  const std::optional<std::filesystem::path> python = testing::python3Path();
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "com.example.prefs.plist";
    if (!c.stored.empty()) {
      std::ofstream(file) << encodePropertyList(PropertyValue(c.stored), c.form).value();
    }
    FilePreferences prefs(dir.path());
    prefs.setValue("Added", PropertyValue(true), kDomain);
    ASSERT_TRUE(prefs.synchronize(kDomain)) << c.name;

    PropertyValue::Dict expected = c.stored;
    expected.insert({"Added", true});
    const std::string written = testing::fileContents(file);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(written.data()),
                                         written.size());
    EXPECT_EQ(propertyListFormOf(bytes), c.form) << c.name;
    EXPECT_EQ(parsePropertyList(bytes), PropertyValue(expected)) << c.name;
    if (python) {
      const testing::ProgramRun reread = testing::plistlibRewrite(*python, file);
      ASSERT_EQ(reread.status, 0) << c.name << ": " << reread.err;
      const std::span<const uint8_t> rewritten(reinterpret_cast<const uint8_t*>(reread.out.data()),
                                               reread.out.size());
      const PropertyValue asRead = c.form == PropertyListForm::kXml
                                       ? uidsAsDictionaries(PropertyValue(expected))
                                       : PropertyValue(expected);
      EXPECT_EQ(parsePropertyList(rewritten), asRead) << c.name;
    }
  }
  if (!python) GTEST_SKIP() << "python3 is not installed: no other reader checked the files";
}

// Plain keys, each value a string of `size` bytes, in the XML form this
// store writes.
PropertyValue::Dict keysOf(size_t count, size_t size) {
  PropertyValue::Dict keys;
  for (size_t i = 0; i < count; ++i) keys.emplace(key(i), std::string(size, 'v'));
  return keys;
}

TEST(FilePreferences, TheWriterNeverWritesAFileItsReaderRefuses) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "com.example.prefs.plist";
  constexpr size_t kLimit = 1 << 20;

  // A domain written in a compact form just under the limit reads fine,
  // but the writer's own form would be larger: changing it fails and keeps
  // every key.
  std::string compact = "<plist><dict>";
  size_t keys = 0;
  while (compact.size() < kLimit - 64) compact += "<key>" + key(keys++) + "</key><true/>";
  compact += "</dict></plist>";
  ASSERT_LE(compact.size(), kLimit);
  std::ofstream(file) << compact;
  FilePreferences prefs(dir.path());
  ASSERT_EQ(boolValue(prefs.copyValue(key(keys - 1), kDomain)), true);
  prefs.setValue("Phrase", PropertyValue(int64_t{2}), kDomain);
  const SaveResult grown = prefs.synchronize(kDomain);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(),
            "could not save " + file.string() + ": it would be larger than 1048576 bytes");
  EXPECT_EQ(testing::fileContents(file), compact);
  EXPECT_EQ(boolValue(prefs.copyValue(key(keys - 1), kDomain)), true);

  // A domain the writer makes exactly as large as the limit reads back.
  std::filesystem::remove(file);
  const size_t empty = toXmlPropertyList(PropertyValue(keysOf(1, 0)))->size();
  prefs.setValue(key(0), PropertyValue(std::string(kLimit - empty, 'v')), kDomain);
  ASSERT_TRUE(prefs.synchronize(kDomain));
  EXPECT_EQ(std::filesystem::file_size(file), kLimit);
  EXPECT_EQ(FilePreferences(dir.path()).copyValue(key(0), kDomain),
            PropertyValue(std::string(kLimit - empty, 'v')));
  // One byte more is refused, and the file stays as it was.
  prefs.setValue(key(0), PropertyValue(std::string(kLimit - empty + 1, 'v')), kDomain);
  EXPECT_FALSE(prefs.synchronize(kDomain));
  EXPECT_EQ(std::filesystem::file_size(file), kLimit);
}

// A binary domain may hold one string in many places, each of which is a
// copy of its own once read, and is written so: a command that reads its
// settings from such a domain and stores a change costs no more than the
// file, whatever the places hold. Reading one key builds that key's value
// alone; a change to a domain that could then never be stored is refused
// as the write would refuse it, with the file as it was, before any copy
// is made; a change that replaces the shared value is stored, the value it
// replaces never copied. A key that holds the shared value reads it whole.
TEST(FilePreferences, ReadingADomainOfSharedValuesAndStoringAChangeCostNoMoreThanItsFile) {
  struct Case {
    const char* name;
    uint32_t count, length;  // places of one string, and its length
    std::string key;
    PreferenceValue value;
    bool stored;
  };
  const Case cases[] = {
      {"a 64 KiB string in 1000 places", 1000, 65536, "Phrase", PropertyValue(int64_t{2}), false},
      {"a 60-byte string in 262,000 places", 262000, 60, "Phrase", PropertyValue(int64_t{2}),
       false},
      {"the shared value removed", 1000, 65536, "Big", std::nullopt, true},
      {"the shared value replaced", 262000, 60, "Big", PropertyValue("small"), true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "com.example.prefs.plist";
    const std::string domain = testing::sharedStringDomain(c.count, c.length);
    ASSERT_LE(domain.size(), size_t{1} << 20) << c.name;
    std::ofstream(file) << domain;
    FilePreferences prefs(dir.path());
    const size_t before = g_allocated.load();
    ASSERT_TRUE(prefs.synchronize(kDomain)) << c.name;
    EXPECT_EQ(prefs.copyValue("Keep", kDomain), PropertyValue(true)) << c.name;
    const size_t read = g_allocated.load() - before;
    prefs.setValue(c.key, c.value, kDomain);
    const SaveResult saved = prefs.synchronize(kDomain);
    const size_t allocated = g_allocated.load() - before;
    // The file, read once to read and once to store, and a few bytes for
    // each of its objects: not the copies (64 MB, or 262,000 strings).
    EXPECT_LT(read, domain.size() + (64 << 10)) << c.name;
    EXPECT_LT(allocated, 2 * (domain.size() + (64 << 10))) << c.name;
    if (c.stored) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
      PropertyValue::Dict expected{{"Keep", true}};
      putPreference(expected, c.key, c.value);
      const std::string written = testing::fileContents(file);
      EXPECT_EQ(parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(written.data()),
                                            written.size())),
                PropertyValue(expected))
          << c.name;
      continue;
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(),
              "could not save " + file.string() + ": it would be larger than 1048576 bytes")
        << c.name;
    EXPECT_EQ(testing::fileContents(file), domain) << c.name;
    EXPECT_EQ(prefs.copyValue(c.key, kDomain), std::nullopt) << c.name;
    EXPECT_EQ(prefs.copyValue("Big", kDomain),
              PropertyValue(PropertyValue::Array(c.count, std::string(c.length, 'a'))))
        << c.name;
  }
}

TEST(FilePreferences, FailedWritesNameTheFileAndTheReason) {
  testing::TempDir dir;
  // The folder's place is taken by a file.
  std::ofstream(dir.path() / "taken");
  FilePreferences blocked(dir.path() / "taken" / "preferences");
  blocked.setValue("k", PropertyValue(true), kDomain);
  const SaveResult noFolder = blocked.synchronize(kDomain);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message(),
            "could not save " + (dir.path() / "taken/preferences").string() + ": Not a directory");
  EXPECT_EQ(blocked.copyValue("k", kDomain), std::nullopt);
}

TEST(FilePreferences, FoldersAndFilesAreTheUsersAloneAndAModeTheUserSetIsKept) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "config/quorrel/preferences";
  const std::filesystem::path file = folder / "com.example.prefs.plist";
  const auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  FilePreferences prefs(folder);
  prefs.setValue("k", PropertyValue(true), kDomain);
  ASSERT_TRUE(prefs.synchronize(kDomain));
  for (const auto& made : {dir.path() / "config", dir.path() / "config/quorrel", folder}) {
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
  EXPECT_EQ(modeOf(file), 0600u);

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  prefs.setValue("k", PropertyValue(false), kDomain);
  ASSERT_TRUE(prefs.synchronize(kDomain));
  EXPECT_EQ(modeOf(file), 0640u);
  // Nothing but the domain and its lock file is left in the folder.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"com.example.prefs.plist",
                                          ".com.example.prefs.plist.lock"}));
}

// Several processes that set keys of one domain at once: every key of
// every process is stored.
TEST(FilePreferences, ConcurrentProcessesKeepEachOthersKeys) {
  testing::TempDir dir;
  constexpr int kProcesses = 6;
  constexpr int kKeys = 20;
  std::vector<std::vector<std::string>> argvs;
  for (int p = 0; p < kProcesses; ++p) {
    argvs.push_back({PLATFORM_STORE_WRITER, "preferences", dir.path().string(), kDomain,
                     processKey(p, -1), std::to_string(kKeys)});
  }
  for (const testing::ProgramRun& run : testing::runProgramsAtOnce(argvs)) {
    EXPECT_EQ(run.status, 0) << run.err;
  }
  FilePreferences prefs(dir.path());
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string name = processKey(p, k);
      EXPECT_EQ(prefs.copyValue(name, kDomain), PropertyValue(int64_t{k})) << name;
    }
  }
}

TEST(MemoryPreferences, CountsSynchronisationsAndLogsWrites) {
  auto log = std::make_shared<CallLog>();
  MemoryPreferences prefs(log);
  prefs.setValue("k", PropertyValue(true), kDomain);
  EXPECT_TRUE(prefs.synchronize(kDomain));
  EXPECT_TRUE(prefs.synchronize(kDomain));
  EXPECT_EQ(prefs.synchronizations(kDomain), 2);
  EXPECT_EQ(prefs.synchronizations("other"), 0);
  EXPECT_EQ(prefs.copyValue("k", kDomain), PropertyValue(true));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"set com.example.prefs k",
                                                      "sync com.example.prefs",
                                                      "sync com.example.prefs"}));
}

TEST(MemoryPreferences, AFailingDomainDropsTheChangesSinceItsLastSynchronisation) {
  MemoryPreferences prefs;
  prefs.setValue("kept", PropertyValue(true), kDomain);
  ASSERT_TRUE(prefs.synchronize(kDomain));
  const SaveError full{"/prefs/com.example.prefs.plist", "No space left on device"};
  prefs.failSaves(kDomain, full);
  EXPECT_TRUE(prefs.synchronize(kDomain));  // nothing to store
  prefs.setValue("lost", PropertyValue(true), kDomain);
  const SaveResult saved = prefs.synchronize(kDomain);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), full);
  EXPECT_EQ(prefs.copyValue("lost", kDomain), std::nullopt);
  EXPECT_EQ(prefs.copyValue("kept", kDomain), PropertyValue(true));
  prefs.failSaves(kDomain, std::nullopt);
  prefs.setValue("lost", PropertyValue(true), kDomain);
  EXPECT_TRUE(prefs.synchronize(kDomain));
}

}  // namespace
}  // namespace platform
