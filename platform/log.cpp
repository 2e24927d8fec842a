/*
 * Turns printf-like format strings with typed arguments into log lines and hands them to a sink.
 * Logger::write stamps a record with the wall time and fills it with the text from
 * formatLogMessage, which parses the directives, hides private arguments and passes the others
 * through render and escapedControls. The type an argument holds decides how it is read, and the
 * conversion letter only how it looks. Loggers given no sink share one that writes to stderr.
 */
#include "platform/log.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace platform {
namespace {

enum class Kind { Integer, Unsigned, Hex, Real, Text, Unknown };

Kind kindOf(char conv) {
  switch (conv) {
    case 'd': case 'i': case 'c': return Kind::Integer;
    case 'u': return Kind::Unsigned;
    case 'x': case 'X': case 'o': case 'p': return Kind::Hex;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return Kind::Real;
    case 's': case '@': return Kind::Text;
    default: return Kind::Unknown;
  }
}

bool isLengthModifier(char c) {
  return c == 'h' || c == 'l' || c == 'q' || c == 'j' || c == 'z' || c == 't' || c == 'L';
}

// snprintf returns the full length even when it cuts the text, so a result too long for the stack
// buffer is printed again into a string of the right size.
template <class... A>
std::string printed(const std::string& spec, A... values) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), values...);
  if (n < 0) return {};
  // The terminating null takes a byte: 127 characters fit in the 128, while 128 characters need
  // the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), values...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// `flags` holds the flags, width and precision of the directive as written.
std::string render(const LogArg::Value& v, Kind kind, char conv, const std::string& flags) {
  const std::string head = "%" + flags;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Without flags the string is copied whole, including null bytes at which "%s" would stop. A
    // string under a numeric conversion is copied the same way, its flags ignored.
    if (kind != Kind::Text || flags.empty()) return *s;
    return printed(head + "s", s->c_str());
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (kind == Kind::Real) return printed(head + conv, *d);
    return printed("%g", *d);
  }
  const bool isSigned = std::holds_alternative<int64_t>(v);
  const int64_t i = isSigned ? std::get<int64_t>(v) : 0;
  // A negative value wraps modulo 2^64, so -1 under "%x" prints sixteen f digits.
  const uint64_t u = isSigned ? static_cast<uint64_t>(i) : std::get<uint64_t>(v);
  // The length modifier of the directive was dropped in parsing. Integers here are 64 bits wide,
  // so each 64-bit case adds its own modifier.
  switch (kind) {
    case Kind::Real:
      return printed(head + conv, isSigned ? static_cast<double>(i) : static_cast<double>(u));
    case Kind::Hex:
      return printed(head + (conv == 'p' ? std::string("#" PRIx64) : "ll" + std::string(1, conv)),
                     u);
    case Kind::Unsigned:
      return printed(head + PRIu64, u);
    case Kind::Integer:
      if (conv == 'c') return printed(head + "c", static_cast<int>(i));
      // An unsigned value under "%d" stays unsigned, so one above the int64_t range does not print
      // as negative.
      return isSigned ? printed(head + PRId64, i) : printed(head + PRIu64, u);
    default:
      return isSigned ? std::to_string(i) : std::to_string(u);
  }
}

// Whether `c`, written as it is, could change how the rest of a line reads:
// the C1 controls (U+0080 to U+009F, NEL among them), the line and
// paragraph separators, and the controls of bidirectional text (marks,
// embeddings, overrides and isolates).
bool isHiddenFormatting(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` with every control character written as an escape, so that an
// argument can never break a line, steer a terminal or reorder what a
// reader sees: "\n", "\r" and "\t", "\xHH" for the other C0 controls and
// DEL, "\uHHHH" for the characters of isHiddenFormatting. Everything else,
// also a backslash and bytes that are not UTF-8, stays as it is.
std::string escapedControls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = base::utf8::decode(text, i, &c);
    // Nothing decodes at this position: copying a single byte keeps the loop moving and lets
    // decoding resume at the next one.
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += printed("\\x%02x", static_cast<unsigned>(c));
    } else if (isHiddenFormatting(c)) {
      out += printed("\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Default: return "default";
    case LogLevel::Error: return "error";
    case LogLevel::Fault: return "fault";
  }
  // Reached only by a value outside the enumeration.
  return "default";
}

// Arguments are used in order, one for each directive with a known conversion; "%%" and unknown
// conversions take none, and arguments left over are ignored. For example, "%{public}s=%05.1f"
// with "t" and 2.5 gives "t=002.5".
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string_view privacy;
    if (i < format.size() && format[i] == '{') {
      const size_t close = format.find('}', i);
      // An unclosed brace ends the message here, without the directive or the text after it.
      if (close == std::string_view::npos) break;
      privacy = format.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    std::string flags;
    // An asterisk is not accepted, so "%*d" is copied out as written and takes no argument.
    while (i < format.size() && std::string_view("-+ #0123456789.").find(format[i]) !=
                                    std::string_view::npos) {
      flags += format[i++];
    }
    while (i < format.size() && isLengthModifier(format[i])) ++i;
    // The format ended inside a directive, which is kept as written.
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    const char conv = format[i++];
    const Kind kind = kindOf(conv);
    if (kind == Kind::Unknown) {
      out.append(format.substr(start, i - start));
      continue;
    }
    if (next >= args.size()) {
      // Parsing goes on, so the rest of the message still shows.
      out += "<missing>";
      continue;
    }
    const LogArg& arg = args[next++];
    // Text conversions are hidden unless marked public, the others shown unless marked private; if
    // both words appear, private wins.
    const bool isPrivate = privacy.find("private") != std::string_view::npos ||
                           (kind == Kind::Text && privacy.find("public") == std::string_view::npos);
    // Only arguments are escaped; the literal text of the format passes through unchanged.
    out += isPrivate ? "<private>" : escapedControls(render(arg.value(), kind, conv, flags));
  }
  return out;
}

// Sinks

void StderrLogSink::write(const LogRecord& r) {
  if (r.level < minimum_) return;
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(r.time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.time - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one buffer between
  // threads.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Milliseconds are padded to three digits, so 7 prints as ".007".
  const std::string line = std::string(stamp) + "." + printed("%03d", static_cast<int>(millis)) +
                           " " + r.subsystem + "[" + r.category + "] " +
                           std::string(levelName(r.level)) + ": " + r.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);  // one call, so lines never interleave
}

std::shared_ptr<LogSink> stderrLogSink() {
  // Made on the first call, so loggers built during static initialization in other files can
  // already use it.
  static const std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}

// Logger

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink,
               const Clock& clock)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      sink_(sink ? std::move(sink) : stderrLogSink()),
      clock_(&clock) {}

// The message is formatted for every record, even one the sink then drops for its level. The clock
// is held by pointer and must outlive the logger.
void Logger::write(LogLevel level, std::string_view format, std::span<const LogArg> args) const {
  sink_->write(LogRecord{clock_->wallNow(), subsystem_, category_, level,
                         formatLogMessage(format, args)});
}

}  // namespace platform
