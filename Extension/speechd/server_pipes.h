// The output module's standard input and output as the server sees them:
// what the server sends is handed on as soon as it is read, whole lines or
// not, and what the module writes goes out as fast as the server takes it.
// Neither side ever waits on the other: both pipes are non-blocking, and one
// thread polls them.
//
//   ServerPipes pipes(STDIN_FILENO, STDOUT_FILENO);
//   pipes.run([&](std::string bytes) { queue.post(...receive(bytes)...); });   // until input ends or quit()
//   ...let the module finish...
//   pipes.drain();                                  // what is left, for a short while
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "Extension/speechd/output_module.h"
#include "base/file.h"

namespace quorrel::speechd {

class ServerPipes final : public ModuleOutput {
 public:
  // How long drain() may take.
  static constexpr int kDrainMilliseconds = 2000;

  ServerPipes(int input, int output);
  ~ServerPipes() override = default;
  ServerPipes(const ServerPipes&) = delete;
  ServerPipes& operator=(const ServerPipes&) = delete;

  // Any thread.
  void write(std::string bytes) override;
  size_t backlog() const override;

  // Reads the input and writes the output until the input ends (or fails)
  // or quit() is called. `receive` gets the input's bytes as they come.
  void run(const std::function<void(std::string)>& receive);
  // Any thread: run() returns.
  void quit();
  // Writes what is left to write, waiting at most kDrainMilliseconds.
  void drain();

 private:
  void wake();
  // Writes what the pipe takes now; false when the server is gone.
  bool writeSome();

  const int input_;
  const int output_;
  base::UniqueFd wakeRead_;
  base::UniqueFd wakeWrite_;
  mutable std::mutex mu_;
  std::string pending_;  // written, not yet out
  bool quitting_ = false;
};

}  // namespace quorrel::speechd
