// A log sink that keeps every record, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace platform {

// Keeps every record.
class MemoryLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // The rendered messages, in order.
  std::vector<std::string> messages() const;
  // Messages at exactly `level`.
  std::vector<std::string> messages(LogLevel level) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace platform
