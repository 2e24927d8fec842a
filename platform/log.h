// Logging in the manner of the hosts' system log: every line belongs to a
// subsystem and a category, has a level, and is written from a printf-like
// format whose arguments may be marked public or private.
//
//   platform::Logger log("com.example.app", "Speech");
//   log.notice("played voice=%{public}@ samples=%d rms=%.4f", voice, n, rms);
//   log.error("failed for %{private}@", path);      // written as <private>
//
// Conversions: %@ and %s take text, %d %i %u %ld %lld %zu %x take integers,
// %f %e %g (with optional width and precision) take numbers, %% is a percent
// sign. Text is private unless marked %{public}; numbers are public unless
// marked %{private}. A private argument is written as "<private>". A format
// and arguments that do not match never fail: a missing argument is written
// as "<missing>", extra arguments are ignored, a number given for text or text
// for a number is written as it is. In a written argument the controls (C0,
// DEL, C1), the line and paragraph separators and the bidirectional controls
// are escaped ("\n", "\x1b", "\u202e"): an argument can neither end its line
// nor reorder it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/time.h"

namespace platform {

enum class LogLevel { Debug, Info, Default, Error, Fault };
std::string_view levelName(LogLevel level);

struct LogRecord {
  WallTime time;
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;  // rendered, private arguments redacted
};

// Where rendered lines go. Sinks are called from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// One line per record on standard error:
//   2026-12-16 13:19:20.123 com.example.app[Speech] error: message
// Records below `minimum` are dropped: like the system log, standard error
// shows the default level and above unless asked for more.
class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(LogLevel minimum = LogLevel::Default) : minimum_(minimum) {}
  void write(const LogRecord& record) override;

 private:
  LogLevel minimum_;
};

// The process's standard error sink.
std::shared_ptr<LogSink> stderrLogSink();

// One argument of a log line.
class LogArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, std::string>;

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
  LogArg(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T>)
  LogArg(T v) : v_(static_cast<uint64_t>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  LogArg(T v) : v_(static_cast<double>(v)) {}
  LogArg(std::string_view s) : v_(std::string(s)) {}
  LogArg(const std::string& s) : v_(s) {}
  LogArg(const char* s) : v_(std::string(s ? s : "(null)")) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Renders `format` with `args` as described at the top of this file.
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args);

class Logger {
 public:
  Logger(std::string subsystem, std::string category,
         std::shared_ptr<LogSink> sink = stderrLogSink(), const Clock& clock = systemClock());

  template <class... A>
  void log(LogLevel level, std::string_view format, const A&... args) const {
    const LogArg list[] = {LogArg(args)..., LogArg(int64_t{0})};
    write(level, format, std::span<const LogArg>(list, sizeof...(A)));
  }
  template <class... A>
  void debug(std::string_view format, const A&... args) const {
    log(LogLevel::Debug, format, args...);
  }
  template <class... A>
  void info(std::string_view format, const A&... args) const {
    log(LogLevel::Info, format, args...);
  }
  // The default level.
  template <class... A>
  void notice(std::string_view format, const A&... args) const {
    log(LogLevel::Default, format, args...);
  }
  template <class... A>
  void error(std::string_view format, const A&... args) const {
    log(LogLevel::Error, format, args...);
  }
  template <class... A>
  void fault(std::string_view format, const A&... args) const {
    log(LogLevel::Fault, format, args...);
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  void write(LogLevel level, std::string_view format, std::span<const LogArg> args) const;

  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
  const Clock* clock_;
};

}  // namespace platform
