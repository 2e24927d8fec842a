/*
 * Appends each record under a mutex and hands out copies taken under the same mutex, so callers
 * can go through a result while other threads keep logging.
 */
#include "platform/testing/memory_log_sink.h"

namespace platform {

void MemoryLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> MemoryLogSink::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const LogRecord& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> MemoryLogSink::messages(LogLevel level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const LogRecord& r : records_) {
    // Matches this level alone: more severe records are left out too.
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace platform
