// sd_quorrel: the speech-dispatcher output module that speaks with the
// speech extension's six voices. The server starts it as
//
//   sd_quorrel CONFIGFILE
//
// and talks to it over standard input and output (output_module.h); it logs
// on standard error. It loads the plug-in of its own install prefix
// (lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so beside its
// folder lib/quorrel/speech-dispatcher) when the server sends INIT.
#include <signal.h>
#include <unistd.h>

#include <future>

#include "Extension/speechd/output_module.h"
#include "Extension/speechd/provider_synthesizer.h"
#include "Extension/speechd/server_pipes.h"
#include "platform/audio_output.h"
#include "platform/paths.h"
#include "platform/queues.h"
#include "speech/bundle/install_layout.h"

int main() {
  using namespace quorrel::speechd;
  signal(SIGPIPE, SIG_IGN);
  const platform::Logger log("com.tanwhisk.quorrel.provider", "SpeechDispatcher");
  const std::filesystem::path plugin =
      quorrel::install::pluginBesideModule(platform::executablePath().value_or("sd_quorrel"));

  ServerPipes pipes(STDIN_FILENO, STDOUT_FILENO);
  platform::SerialQueue queue("com.tanwhisk.quorrel.speechd");
  platform::SerialQueue render("com.tanwhisk.quorrel.speechd.render");
  std::shared_ptr<OutputModule> module = OutputModule::create({
      .queue = queue,
      .renderQueue = render,
      .clock = platform::systemClock(),
      .output = pipes,
      .loadSynthesizer = [plugin] { return loadProviderSynthesizer(plugin); },
      .openAudio =
          [](const std::optional<std::string>& server, std::string& error) {
            return platform::connectPulseAudio({Synthesizer::kSampleRate, 1}, "sd_quorrel",
                                               server ? server->c_str() : nullptr, error);
          },
      .quit = [&pipes] { pipes.quit(); },
      .log = log,
      .loadPunctuation = [] { return Punctuation::load(Punctuation::kServerTables); },
  });

  pipes.run([&](std::string bytes) {
    queue.post([module, bytes = std::move(bytes)] { module->receive(bytes); });
  });

  // The server is gone or said QUIT: once the module has handled what came
  // before, end the message in progress and write what is left.
  std::promise<void> closed;
  queue.post([&] {
    module->close();
    closed.set_value();
  });
  closed.get_future().wait();
  pipes.drain();
  module.reset();
  return 0;
}
