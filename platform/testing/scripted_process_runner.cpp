/*
 * Answers process launches from a handler and keeps a record of them, starting no process. run()
 * goes through runStoppable() with an empty stop token. That method records the call and copies
 * the handler under the mutex, then logs and answers outside it.
 */
#include "platform/testing/scripted_process_runner.h"

namespace platform {

void ScriptedProcessRunner::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

ProcessResult ScriptedProcessRunner::run(const std::string& path,
                                         const std::vector<std::string>& args, Duration timeout) {
  return runStoppable(path, args, timeout, {});
}

ProcessResult ScriptedProcessRunner::runStoppable(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  Duration timeout, std::stop_token stop) {
  ProcessCall call{path, args, timeout, std::move(stop)};
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // Copied so that the handler runs after the lock is released: it may itself use calls() or
    // setHandler(), which take the same non-recursive mutex.
    handler = handler_;
  }
  log_->add("run " + call.commandLine());
  return handler ? handler(call) : ProcessResult{0, ""};
}

std::vector<ProcessCall> ScriptedProcessRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedProcessRunner::commandLines() const {
  std::vector<std::string> lines;
  for (const ProcessCall& c : calls()) lines.push_back(c.commandLine());
  return lines;
}

}  // namespace platform
