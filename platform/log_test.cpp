#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"

namespace platform {
namespace {

std::string fmt(std::string_view format, std::vector<LogArg> args) {
  return formatLogMessage(format, args);
}

TEST(LogFormat, ConversionsAndPrivacy) {
  struct Case {
    std::string_view format;
    std::vector<LogArg> args;
    std::string expected;
  };
  const Case cases[] = {
      {"DirectPlay started voice=%{public}@ samples=%d rms=%.4f duration_s=%.2f rate=24000Hz",
       {"Tovin", 48000, 0.15f, 2.0}, "DirectPlay started voice=Tovin samples=48000 rms=0.1500 "
                                     "duration_s=2.00 rate=24000Hz"},
      {"text %@ and %s", {"secret", "also"}, "text <private> and <private>"},
      {"text %{private}@ pid=%{private}d", {"secret", 7}, "text <private> pid=<private>"},
      {"pid=%d big=%lld u=%zu neg=%ld", {4711, int64_t{1} << 40, size_t{3}, -2},
       "pid=4711 big=1099511627776 u=3 neg=-2"},
      {"unsigned max %d", {UINT64_MAX}, "unsigned max 18446744073709551615"},
      {"hex %x %08X", {255, 255}, "hex ff 000000FF"},
      {"100%% sure", {}, "100% sure"},
      {"missing %d and %{public}@", {1}, "missing 1 and <missing>"},
      {"extra %d", {1, 2, 3}, "extra 1"},
      {"number as text %{public}@, text as number %d", {42, "x"},
       "number as text 42, text as number x"},
      {"integer as real %.1f, real as integer %d", {3, 2.5}, "integer as real 3.0, real as integer 2.5"},
      {"unknown %y stays", {}, "unknown %y stays"},
      {"dangling %", {}, "dangling %"},
      {"open brace %{public", {"x"}, "open brace "},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.format, c.args), c.expected) << c.format;
}

TEST(LogFormat, ControlCharactersInArgumentsAreEscaped) {
  // A line break in an argument would write a second, made-up line.
  EXPECT_EQ(fmt("app=%{public}@ parts=%d", {"com.example\n2026-01-01 00:00:00.000 forged", 1}),
            "app=com.example\\n2026-01-01 00:00:00.000 forged parts=1");
  EXPECT_EQ(fmt("%{public}@|%{public}s|%c", {std::string("a\rb\tc\x1b[2J\x7f\0d", 12),
                                             "C1 \xC2\x85 \xC2\x9B end, \xC2\xA0 kept", 10}),
            "a\\rb\\tc\\x1b[2J\\x7f\\x00d|C1 \\u0085 \\u009b end, \xC2\xA0 kept|\\n");
  EXPECT_EQ(fmt("%{public}@ %{private}@", {"back\\slash caf\xC3\xA9", "a\nb"}),
            "back\\slash caf\xC3\xA9 <private>");
  EXPECT_EQ(fmt("format\nline %{public}@", {"x"}), "format\nline x");  // the format is ours
}

// Characters that would reorder the rest of a line as a reader sees it, or
// end it, are escaped like the controls; their neighbours stay as written.
TEST(LogFormat, BidirectionalControlsAndSeparatorsInArgumentsAreEscaped) {
  const struct {
    const char* character;  // UTF-8
    const char* written;
  } cases[] = {
      {"\u061C", "\\u061c"},  // Arabic letter mark
      {"\u200E", "\\u200e"},  // left-to-right mark
      {"\u200F", "\\u200f"},  // right-to-left mark
      {"\u2028", "\\u2028"},  // line separator
      {"\u2029", "\\u2029"},  // paragraph separator
      {"\u202A", "\\u202a"},  // left-to-right embedding
      {"\u202B", "\\u202b"},
      {"\u202C", "\\u202c"},  // pop directional formatting
      {"\u202D", "\\u202d"},
      {"\u202E", "\\u202e"},  // right-to-left override
      {"\u2066", "\\u2066"},  // left-to-right isolate
      {"\u2067", "\\u2067"},
      {"\u2068", "\\u2068"},
      {"\u2069", "\\u2069"},  // pop directional isolate
      {"\u0085", "\\u0085"},  // next line, a C1 control
      {"\u061B", "\u061B"},  // the neighbours of each range
      {"\u061D", "\u061D"},
      {"\u200D", "\u200D"},
      {"\u2010", "\u2010"},
      {"\u2027", "\u2027"},
      {"\u202F", "\u202F"},
      {"\u2065", "\u2065"},
      {"\u206A", "\u206A"},
      {"\u00A0", "\u00A0"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("Bank ") + c.character + "gnp.exe";
    EXPECT_EQ(fmt("app=%{public}@ parts=%d", {name, 2}),
              std::string("app=Bank ") + c.written + "gnp.exe parts=2")
        << c.written;
  }
  // A sequence cut short is not one of them and stays as it is.
  EXPECT_EQ(fmt("%{public}@", {"a\xE2\x80 \xE2\x80\xAE"}), "a\xE2\x80 \\u202e");
}

TEST(Logger, RecordsCarrySubsystemCategoryLevelAndTime) {
  VirtualTime time;
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log("com.example.app", "Speech", sink, time);
  log.notice("loaded %{public}@", "model");
  time.advance(seconds(2));
  log.error("rc=%d err=%{public}@", -2, "bad");

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "com.example.app");
  EXPECT_EQ(records[0].category, "Speech");
  EXPECT_EQ(records[0].level, LogLevel::Default);
  EXPECT_EQ(records[1].level, LogLevel::Error);
  EXPECT_EQ(records[1].time - records[0].time, std::chrono::seconds(2));
  EXPECT_EQ(sink->messages(LogLevel::Error), std::vector<std::string>{"rc=-2 err=bad"});
}

}  // namespace
}  // namespace platform
