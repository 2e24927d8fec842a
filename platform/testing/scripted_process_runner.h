// A process runner for tests: scripted replies and recorded calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/testing/call_log.h"

namespace platform {

// Scripted replies and recorded calls. Every call is answered by
// the handler (status 0 and no output when there is none) and added to
// calls() and, as "run " + its command line, to the shared call log.
class ScriptedProcessRunner final : public ProcessRunner {
 public:
  using Handler = std::function<ProcessResult(const ProcessCall&)>;

  explicit ScriptedProcessRunner(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  void setHandler(Handler handler);
  ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                    Duration timeout) override;
  ProcessResult runStoppable(const std::string& path, const std::vector<std::string>& args,
                             Duration timeout, std::stop_token stop) override;

  std::vector<ProcessCall> calls() const;
  // The command lines of calls(), in order.
  std::vector<std::string> commandLines() const;
  const std::shared_ptr<CallLog>& log() const { return log_; }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<ProcessCall> calls_;
};

}  // namespace platform
