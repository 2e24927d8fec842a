// End to end with the real speech server: a private speech-dispatcher and a
// PulseAudio server with a null sink, both started by the test for a user
// whose home, XDG and runtime folders are a temporary folder; the
// application (Quorrel) registers the module, and spd-say speaks through it.
//
// The module of the test's prefix is a wrapper that runs the real module and
// keeps a copy of what it writes to the server, so that the test reads the
// audio the module sent ("705" events) as the server read it. A second
// module, "quorrelslow", runs it from a prefix whose plug-in holds each
// request's audio back as a slow synthesis would (testing/slow_plugin). A
// third, "quorrelpulse", refuses to send its audio through the server, as a
// module the server hands "pulse" does, and plays on a PulseAudio server of
// its own, which a test kills and starts again.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Extension/speechd/testing/speechd_support.h"
#include "base/file.h"
#include "platform/testing/piped_program.h"
#include "platform/testing/pulse_server.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/unix_socket.h"
#include "platform/testing/wait_for.h"
#include "speech/core/testing/core_samples.h"
#include "tools/make_model/model_maker.h"

namespace quorrel::speechd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::testing::waitFor;
using testing::Transcript;

const std::vector<std::string> kPrograms = {"/usr/bin/speech-dispatcher", "/usr/bin/spd-say", "/usr/bin/pulseaudio",
                                     "/usr/bin/parec"};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A client of the server, speaking its protocol (SSIP) on its socket.
class SsipClient {
 public:
  explicit SsipClient(const fs::path& socket) {
    auto connected = platform::testing::connectUnixSocket(socket);
    if (connected.ok()) {
      fd_ = std::move(*connected);
    } else {
      error_ = std::move(connected).error();
    }
  }
  bool connected() const { return fd_.valid(); }
  // Why it is not connected.
  const std::string& error() const { return error_; }
  // Sends `lines` (each ended by CR LF) and returns the last line of the
  // reply ("NNN TEXT"); events that come meanwhile are kept.
  std::string send(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    if (::write(fd_.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    reply_.clear();
    for (;;) {
      const std::optional<std::string> line = next(30);
      if (!line) return {};
      if (line->starts_with('7')) {
        keepEvent(*line);
        continue;
      }
      if (line->size() > 3 && (*line)[3] == ' ') return *line;
      reply_.push_back(*line);
    }
  }
  // The id of the message that the last reply says was queued ("225-ID"),
  // or nothing.
  std::string messageId() const {
    for (const std::string& l : reply_) {
      if (l.starts_with("225-")) return l.substr(4);
    }
    return {};
  }
  // Waits for the event `event` ("702 END"), of the message `message` when
  // one is named, and takes it and those before it; whether it came within
  // `seconds`. (The server sends a client the events of a message of a
  // client that has gone, when it got that client's socket number.)
  bool waitForEvent(std::string_view event, double seconds, std::string_view message = {}) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto at = std::find_if(events_.begin(), events_.end(), [&](const Event& e) {
        return e.text == event && (message.empty() || e.message == message);
      });
      if (at != events_.end()) {
        events_.erase(events_.begin(), at + 1);
        return true;
      }
      const double left = std::chrono::duration<double>(until - Clock::now()).count();
      if (left <= 0) return false;
      const std::optional<std::string> line = next(left);
      if (!line) return false;
      if (line->starts_with('7')) keepEvent(*line);
    }
  }

 private:
  // The next line within `seconds`, without its line end.
  std::optional<std::string> next(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // An event's lines: "7NN-MESSAGE", "7NN-CLIENT" (and the mark's name),
  // then "7NN TEXT".
  void keepEvent(const std::string& line) {
    if (line.size() <= 3) return;
    if (line[3] == '-' && eventLines_++ == 0) eventMessage_ = line.substr(4);
    if (line[3] != ' ') return;
    events_.push_back({std::exchange(eventMessage_, {}), line});
    eventLines_ = 0;
  }

  struct Event {
    std::string message;  // its id
    std::string text;     // "NNN TEXT"
  };
  base::UniqueFd fd_;
  std::string error_;
  std::string buffer_;
  std::vector<std::string> reply_;  // the last reply's lines but its last
  std::vector<Event> events_;
  std::string eventMessage_;  // of the event being read
  size_t eventLines_ = 0;     // of the event being read
};

// 16-bit samples from the bytes a recorder wrote.
std::vector<int16_t> samplesOf(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The samples from the first that is not silent to the last.
std::vector<int16_t> sounding(const std::vector<int16_t>& samples) {
  const auto loud = [](int16_t s) { return s != 0; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {};
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  return std::vector<int16_t>(first, last);
}

// The root mean square of the samples that are not silent: a stall of the
// sink, which plays silence, does not change it.
double rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  size_t count = 0;
  for (const int16_t s : samples) {
    sum += static_cast<double>(s) * s;
    count += s != 0 ? 1 : 0;
  }
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

// How many times `part` is in `text`.
size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The longest run of silent samples, and where it ends.
std::pair<size_t, size_t> longestSilence(const std::vector<int16_t>& samples) {
  size_t longest = 0, end = 0, run = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    run = samples[i] == 0 ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      end = i + 1;
    }
  }
  return {longest, end};
}

class SpeechServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = platform::testing::missingProgram(kPrograms);
    if (!skip_.empty()) return;
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok());
    model_ = new vask::model_maker::TempModel(std::move(*made));
    root_ = new platform::testing::TempDir;
    layOutPrefix();
    layOutSlowModule();
    layOutPulseModule();
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);

    pulse_ = new platform::testing::PrivatePulseAudio(root(), run(), environment());
    ASSERT_TRUE(pulse_->error().empty()) << pulse_->error();
    // Up before the server starts the module, which connects at AUDIO.
    fs::create_directories(ownPulse() / "run");
    fs::permissions(ownPulse() / "run", fs::perms::owner_all);
    ownPulse_ = new platform::testing::PrivatePulseAudio(ownPulse(), ownPulse() / "run", ownPulseEnvironment(),
                                                         {"float32le", 24000, 1, false});
    ASSERT_TRUE(ownPulse_->error().empty()) << ownPulse_->error();

    std::string why;
    server_ = startServer("/usr/bin/speech-dispatcher", socket(), root() / "server", why).release();
    ASSERT_NE(server_, nullptr) << why;
  }
  // A private speech-dispatcher started as `program` for the test's user
  // with the runtime folder `runtime` and the home `home`, listening on
  // `socket`, its log folder and its output in `folder`; nothing, with the
  // reason in `why`, when it does not accept a connection within 30 s.
  static std::unique_ptr<platform::testing::RunningProgram> startServer(const fs::path& program,
                                                                        const fs::path& socket,
                                                                        const fs::path& folder,
                                                                        std::string& why,
                                                                        const fs::path& runtime = run(),
                                                                        const fs::path& home = root() / "home") {
    // Without its log folder the server logs to its standard output.
    fs::create_directories(folder / "logs");
    auto server = std::make_unique<platform::testing::RunningProgram>(
        std::vector<std::string>{program.string(), "-s", "-t", "300", "-c", "unix_socket", "-S", socket.string(),
                                 "-L", (folder / "logs").string()},
        environment(runtime, home));
    // Up once it accepts a connection: its socket's file appears a moment
    // before it listens.
    if (waitFor([&] { return platform::testing::acceptsConnections(socket) || !server->running(); }, 30) &&
        server->running()) {
      return server;
    }
    const auto probe = platform::testing::connectUnixSocket(socket);
    why = "speech-dispatcher did not listen on " + socket.string() + " (" +
          (!server->running() ? std::string("it ended") : probe.ok() ? "it accepts only now" : probe.error()) +
          ")\n" +
          platform::testing::tailOfFile(folder / "logs/speech-dispatcher.log") + "\n--- its output ---\n" +
          tail(server->out()) + "\n--- its errors ---\n" + tail(server->err());
    return nullptr;
  }
  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? "…" + text.substr(text.size() - 4000) : text;
  }

  // A server of its own, for a test that may leave it crashed or stalled:
  // its home's module folder holds the module (quorrel) behind a wrapper
  // that keeps a copy of what it writes, and nothing else of the user's.
  struct OwnServer {
    fs::path folder;
    std::unique_ptr<platform::testing::RunningProgram> server;

    fs::path socket() const { return folder / "run/speechd.sock"; }
    // A client named `name` that speaks through the module and hears every
    // event.
    std::unique_ptr<SsipClient> client(const std::string& name) const {
      auto c = std::make_unique<SsipClient>(socket());
      EXPECT_TRUE(c->connected()) << c->error();
      EXPECT_EQ(c->send({"SET SELF CLIENT_NAME \"test:" + name + ":main\""}), "208 OK CLIENT NAME SET");
      EXPECT_EQ(c->send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
      EXPECT_EQ(c->send({"SET SELF NOTIFICATION ALL on"}), "220 OK NOTIFICATION SET");
      return c;
    }
    fs::path capture() const { return folder / "module-output"; }
    std::vector<std::string> written() const {
      return testing::readTranscript(platform::testing::fileContents(capture())).lines;
    }
    // Where the server stands, with the ends of its log and of the module's
    // output, for a failure's message.
    std::string state() const {
      const std::vector<std::string> lines = written();
      std::string events;
      for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) events += lines[i] + "\n";
      return "speech-dispatcher: " + server->state(20) + "--- its log ---\n" +
             platform::testing::tailOfFile(folder / "logs/speech-dispatcher.log", 3000) +
             "\n--- the module's last lines ---\n" + events;
    }
  };
  // Starts the server of `name`; nothing, with the reason in `why`, when it
  // does not come up.
  static std::optional<OwnServer> startOwnServer(const std::string& name, std::string& why) {
    OwnServer own{root() / name, nullptr};
    const fs::path home = own.folder / "home";
    const fs::path modules = home / ".local/libexec/speech-dispatcher-modules";
    // The server looks for the user's modules in $XDG_DATA_HOME/../libexec.
    fs::create_directories(home / ".local/share");
    fs::create_directories(modules);
    for (const fs::path& folder : {own.folder, home, home / ".local", modules.parent_path(), modules}) {
      fs::permissions(folder, fs::perms::owner_all);
    }
    writeFile(modules / "sd_quorrel", "#!/bin/sh\n'" + (prefix() / "lib/quorrel/module/sd_quorrel").string() +
                                          "' \"$@\" | { tee /dev/fd/3 >>'" + own.capture().string() +
                                          "'; } 3>&1\n");
    fs::permissions(modules / "sd_quorrel", fs::perms::owner_all);
    fs::create_directories(own.folder / "run");
    fs::permissions(own.folder / "run", fs::perms::owner_all);
    own.server = startServer("/usr/bin/speech-dispatcher", own.socket(), own.folder, why, own.folder / "run", home);
    if (!own.server) return std::nullopt;
    return own;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ownPulse_;
    delete pulse_;
    delete root_;
    delete model_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static fs::path root() { return root_->path(); }
  static fs::path prefix() { return root() / "prefix"; }
  static fs::path run() { return root() / "run"; }
  static fs::path socket() { return run() / "speechd.sock"; }
  static fs::path capture() { return root() / "module-output"; }
  static fs::path slowCapture() { return root() / "slow-module-output"; }
  static fs::path pulseCapture() { return root() / "pulse-module-output"; }
  static fs::path ownPulse() { return root() / "own-pulse"; }

  // The prefix: the program, the plug-in on the tiny model, the stand-in
  // speech library, and the module behind its wrapper.
  static void layOutPrefix() {
    const fs::path plugin = prefix() / "lib/quorrel/QuorrelSpeechProvider";
    fs::create_directories(plugin / "Resources");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, plugin / "QuorrelSpeechProvider.so");
    fs::create_directory_symlink(model_->dir(), plugin / "Resources/kelvane-31m-en");
    fs::create_directories(prefix() / "bin");
    fs::copy_file(QUORREL_EXECUTABLE, prefix() / "bin/Quorrel");
    fs::create_directories(prefix() / "lib/quorrel/speech-system");
    fs::copy_file(QUORREL_SPEECH_SYNTHESIS_LIBRARY, prefix() / "lib/quorrel/speech-system/SpeechSynthesis.so");
    // The real module beside the plug-in's folder, so that it finds the plug-in.
    const fs::path real = prefix() / "lib/quorrel/module/sd_quorrel";
    fs::create_directories(real.parent_path());
    fs::copy_file(SD_QUORREL, real);
    // tee writes its standard output, the copy, before the server's pipe
    // (descriptor 3): a client told of a message's end finds all of it in
    // the copy.
    const fs::path wrapper = prefix() / "lib/quorrel/speech-dispatcher/sd_quorrel";
    writeFile(wrapper, "#!/bin/sh\n'" + real.string() + "' \"$@\" | { tee /dev/fd/3 >>'" + capture().string() + "'; } 3>&1\n");
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // A second prefix whose plug-in is the slow stand-in in front of the
  // extension's, and its module "quorrelslow" in the user's module folder,
  // where the server finds it at its start.
  static void layOutSlowModule() {
    const fs::path slow = root() / "slow";
    const fs::path plugin = slow / "lib/quorrel/QuorrelSpeechProvider";
    fs::create_directories(plugin / "Resources");
    fs::copy_file(SLOW_QUORREL_PROVIDER, plugin / "QuorrelSpeechProvider.so");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, plugin / "QuorrelSpeechProvider.real.so");
    fs::create_directory_symlink(model_->dir(), plugin / "Resources/kelvane-31m-en");
    const fs::path real = slow / "lib/quorrel/module/sd_quorrel";
    fs::create_directories(real.parent_path());
    fs::copy_file(SD_QUORREL, real);
    const fs::path modules = root() / "home/.local/libexec/speech-dispatcher-modules";
    fs::create_directories(modules);
    for (const fs::path& folder : {modules.parent_path().parent_path(), modules.parent_path(), modules}) {
      fs::permissions(folder, fs::perms::owner_all);
    }
    writeFile(modules / "sd_quorrelslow",
              "#!/bin/sh\n'" + real.string() + "' \"$@\" | { tee /dev/fd/3 >>'" + slowCapture().string() + "'; } 3>&1\n");
    fs::permissions(modules / "sd_quorrelslow", fs::perms::owner_all);
  }

  // The module "quorrelpulse": the server asks first for audio through
  // itself, which the wrapper turns into a method the module refuses, so
  // that the server sends "pulse"; the module plays on the PulseAudio server
  // ownPulse_.
  static void layOutPulseModule() {
    const fs::path modules = root() / "home/.local/libexec/speech-dispatcher-modules";
    writeFile(modules / "sd_quorrelpulse",
              "#!/bin/sh\nsed -u 's/^audio_output_method=server$/audio_output_method=none/' | PULSE_SERVER='" +
                  ownPulseAddress() + "' '" + (prefix() / "lib/quorrel/module/sd_quorrel").string() +
                  "' \"$@\" | { tee /dev/fd/3 >>'" + pulseCapture().string() + "'; } 3>&1\n");
    fs::permissions(modules / "sd_quorrelpulse", fs::perms::owner_all);
  }
  static std::string ownPulseAddress() { return "unix:" + (ownPulse() / "run/pulse/native").string(); }
  // The test's user, with ownPulse_ as its sound server.
  static std::vector<std::string> ownPulseEnvironment() {
    std::vector<std::string> env = environment(ownPulse() / "run");
    for (std::string& v : env) {
      if (v.starts_with("PULSE_SERVER=")) v = "PULSE_SERVER=" + ownPulseAddress();
    }
    return env;
  }

  // The test's user: every folder in the temporary folder, the private
  // servers as the user's.
  static std::vector<std::string> environment(const fs::path& runtime = run(), const fs::path& home = root() / "home") {
    return platform::testing::environmentWith(
        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_CACHE_HOME=" + (home / ".cache").string(),
         "XDG_RUNTIME_DIR=" + runtime.string(), "SPEECHD_ADDRESS=unix_socket:" + socket().string(),
         "PULSE_SERVER=unix:" + (run() / "pulse/native").string()},
        {"HOME=", "XDG_", "SPEECHD_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="});
  }
  static platform::testing::ProgramRun program(std::vector<std::string> argv) {
    return platform::testing::runProgram(std::move(argv), environment());
  }
  // The same, ended when it has not returned within `seconds` (status -1).
  static platform::testing::ProgramRun programWithin(std::vector<std::string> argv, double seconds) {
    platform::testing::RunningProgram p(std::move(argv), environment());
    platform::testing::ProgramRun run;
    if (!p.waitForEnd(seconds)) {
      p.stop();
      run.err = "did not return within " + std::to_string(seconds) + " s";
      return run;
    }
    run.status = p.wait();
    run.out = p.out();
    run.err = p.err();
    return run;
  }
  // The application's registration, run once for the suite.
  static const platform::testing::ProgramRun& registration() {
    static const platform::testing::ProgramRun r =
        program({(prefix() / "bin/Quorrel").string(), "--register-and-quit"});
    return r;
  }

  // What the private sink plays while `speak` runs, from its first sound to
  // its last: `speak` runs once the sink has been quiet for 0.3 s (what the
  // server was still playing of an earlier message is left out), and the
  // recording holds what the sink played until `speak` returned.
  static std::vector<int16_t> playedWhile(const std::function<void()>& speak) {
    platform::testing::SinkRecording recording(environment());
    EXPECT_TRUE(recording.error().empty()) << recording.error();
    constexpr size_t kQuiet = 24000 * 3 / 10;
    size_t from = 0;
    const bool quiet = waitFor(
        [&] {
          const std::vector<int16_t> so = samplesOf(recording.recorded());
          if (so.size() < kQuiet || !std::all_of(so.end() - kQuiet, so.end(), [](int16_t v) { return v == 0; })) {
            return false;
          }
          from = so.size();
          return true;
        },
        20);
    EXPECT_TRUE(quiet) << "the sink did not go quiet";
    speak();
    std::vector<int16_t> recorded = samplesOf(recording.stop());
    recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(std::min(from, recorded.size())));
    return sounding(recorded);
  }

  // How much the module has written so far, and what it wrote after that.
  static size_t written(const fs::path& file = capture()) { return platform::testing::fileContents(file).size(); }
  static Transcript writtenSince(size_t from, const fs::path& file = capture()) {
    return testing::readTranscript(platform::testing::fileContents(file).substr(from));
  }
  static bool sawSince(size_t from, std::string_view line) {
    return testing::hasLine(platform::testing::fileContents(capture()).substr(from), line);
  }

  static std::vector<float> coreSamples(const std::string& voice, const std::string& text) {
    return quorrel::testing::coreSamples(model_->dir(), voice, "<speak>" + text + "</speak>");
  }

  static inline std::string skip_;
  static inline vask::model_maker::TempModel* model_ = nullptr;
  static inline platform::testing::TempDir* root_ = nullptr;
  static inline platform::testing::PrivatePulseAudio* pulse_ = nullptr;
  static inline platform::testing::PrivatePulseAudio* ownPulse_ = nullptr;
  static inline platform::testing::RunningProgram* server_ = nullptr;
};

TEST_F(SpeechServerTest, RegistersThenSpdSayListsTheVoicesAndSpeaksThroughTheModule) {
  const platform::testing::ProgramRun& registered = registration();
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_TRUE(registered.out.starts_with("REGISTERED_VOICES=6 com.tanwhisk.quorrel.provider.arvelle,"))
      << registered.out;
  EXPECT_TRUE(fs::is_symlink(root() / "home/.local/libexec/speech-dispatcher-modules/sd_quorrel"));
  // The server finds the module by name: the user's configuration folder is
  // neither touched nor made.
  EXPECT_FALSE(fs::exists(root() / "home/.config/speech-dispatcher"));

  const platform::testing::ProgramRun listed = program({"/usr/bin/spd-say", "-o", "quorrel", "-L"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"Arvelle", "Tovin", "Linnow", "Quessa", "Dorrick", "Halvin"}) {
    EXPECT_NE(listed.out.find(std::string(name) + " "), std::string::npos) << name << "\n" << listed.out;
  }

  // Two sentences: the server marks the first one's end.
  const size_t from = written();
  platform::testing::SinkRecording parec(environment());
  ASSERT_TRUE(parec.error().empty()) << parec.error();
  const Clock::time_point start = Clock::now();
  const platform::testing::ProgramRun spoken =
      program({"/usr/bin/spd-say", "-w", "-o", "quorrel", "-y", "Tovin", "Hello there. Goodbye now."});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  const std::string recorded = parec.stop();

  std::vector<float> expected = coreSamples("Tovin", "Hello there.");
  const size_t first = expected.size();
  const std::vector<float> second = coreSamples("Tovin", "Goodbye now.");
  expected.insert(expected.end(), second.begin(), second.end());
  const Transcript t = writtenSince(from);
  EXPECT_TRUE(t.wellFormed);
  EXPECT_EQ(t.audio, testing::pcm16Of(expected));
  std::vector<std::string> events;
  size_t audioBeforeMark = 0;
  for (const std::string& l : t.lines) {
    if (!l.starts_with("705")) events.push_back(l);
    if (l.starts_with("705") && std::find(events.begin(), events.end(), "700-__spd_0") == events.end()) {
      audioBeforeMark += std::stoul(l.substr(10));
    }
  }
  // The server's settings for spd-say, then the message.
  EXPECT_EQ(events, (std::vector<std::string>{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED",
                                              "202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN",
                                              "700-__spd_0", "700 INDEX MARK", "702 END"}));
  EXPECT_EQ(audioBeforeMark, first);

  // spd-say returned once the audio had played, and the sink played it all.
  const double seconds = static_cast<double>(expected.size()) / 24000;
  EXPECT_GE(took, seconds * 0.9);
  const std::vector<int16_t> heard = sounding(samplesOf(recorded));
  ASSERT_FALSE(heard.empty()) << "the sink's monitor heard nothing";
  const double heardSeconds = static_cast<double>(heard.size()) / 24000;
  EXPECT_GE(heardSeconds, seconds * 0.95);
  EXPECT_LE(heardSeconds, seconds * 1.5 + 0.5);  // the null sink may stall under load
}

// A server that writes megabytes to its standard output before it listens
// (its log goes there when its log folder is missing, and a module may list
// thousands of voices at start) comes up all the same: what it writes never
// waits for a reader. It has a home of its own: the modules it starts are
// not the user's wrappers, which would add to the copies other tests read.
TEST_F(SpeechServerTest, AServerThatPrintsMegabytesBeforeItListensComesUp) {
  const fs::path folder = root() / "loud";
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  fs::create_directories(folder / "home");
  const fs::path loud = folder / "speech-dispatcher";
  writeFile(loud, "#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' x\necho\nexec /usr/bin/speech-dispatcher \"$@\"\n");
  fs::permissions(loud, fs::perms::owner_all);

  std::string why;
  const auto server = startServer(loud, folder / "run/speechd.sock", folder, why, folder / "run", folder / "home");
  ASSERT_NE(server, nullptr) << why;
  EXPECT_GE(server->out().size(), 4000000u);
}

TEST_F(SpeechServerTest, CancelDuringALongTextEndsWithStopAndTheModuleKeepsServing) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  std::string text;
  for (int i = 1; i <= 8; ++i) text += "This is sentence number " + std::to_string(i) + " of a long text. ";
  const size_t from = written();
  ASSERT_EQ(program({"/usr/bin/spd-say", "-o", "quorrel", text}).status, 0);
  ASSERT_TRUE(waitFor(
      [from] {
        const auto lines = writtenSince(from).lines;
        return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("705"); }) >= 2;
      },
      60));
  ASSERT_EQ(program({"/usr/bin/spd-say", "-C"}).status, 0);
  ASSERT_TRUE(waitFor([from] { return sawSince(from, "703 STOP"); }, 20))
      << platform::testing::tailOfFile(root() / "server/logs/quorrel.log");
  EXPECT_EQ(writtenSince(from).lines.back(), "703 STOP");  // and nothing of it after

  const size_t next = written();
  const platform::testing::ProgramRun again = program({"/usr/bin/spd-say", "-w", "-o", "quorrel", "Short."});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(writtenSince(next).lines.back(), "702 END");
}

TEST_F(SpeechServerTest, PauseEndsAfterASentenceAndResumeSpeaksOnFromItsMark) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  SsipClient client(socket());
  ASSERT_TRUE(client.connected()) << client.error();
  EXPECT_EQ(client.send({"SET SELF CLIENT_NAME \"test:pause:main\""}), "208 OK CLIENT NAME SET");
  EXPECT_EQ(client.send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
  const size_t from = written();
  const auto lines = [from] { return writtenSince(from).lines; };
  const auto saw = [from](std::string_view line) { return [from, line] { return sawSince(from, line); }; };
  EXPECT_EQ(client.send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(client.send({"One sentence first. Then a second one. And a third one to finish.", "."}),
            "225 OK MESSAGE QUEUED");
  ASSERT_TRUE(waitFor(saw("701 BEGIN"), 60));
  EXPECT_EQ(client.send({"PAUSE self"}), "211 OK PAUSED");
  ASSERT_TRUE(waitFor(saw("704 PAUSE"), 30)) << ::testing::PrintToString(lines());
  // It paused at a mark the server put after a sentence, and said no more.
  const std::vector<std::string> paused = lines();
  ASSERT_GE(paused.size(), 3u);
  EXPECT_TRUE(paused[paused.size() - 3].starts_with("700-__spd_")) << ::testing::PrintToString(paused);
  EXPECT_EQ(paused.back(), "704 PAUSE");

  // The server sends the rest of the message from the last mark it played.
  EXPECT_EQ(client.send({"RESUME self"}), "212 OK RESUMED");
  ASSERT_TRUE(waitFor(
      [&] {
        const std::vector<std::string> l = lines();
        return std::count(std::find(l.begin(), l.end(), "704 PAUSE"), l.end(), "701 BEGIN") > 0;
      },
      60));
  EXPECT_EQ(client.send({"STOP self"}), "210 OK STOPPED");
}

// A message the module cannot read as SSML: the server has started its speak
// queue when the module gets it, so the module speaks it as text and ends it
// with its events, and the server goes on serving.
TEST_F(SpeechServerTest, AMessageThatIsNotWellFormedIsSpokenAndTheServerGoesOn) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  ASSERT_EQ(program({"/usr/bin/spd-say", "-w", "-o", "quorrel", "Warm up."}).status, 0);
  const size_t from = written();
  const platform::testing::ProgramRun malformed =
      programWithin({"/usr/bin/spd-say", "-w", "-o", "quorrel", "-x", "<speak>One <b>two</speak>"}, 30);
  EXPECT_EQ(malformed.status, 0) << malformed.err;
  const Transcript spoken = writtenSince(from);
  EXPECT_NE(std::find(spoken.lines.begin(), spoken.lines.end(), "200 OK SPEAKING"), spoken.lines.end())
      << ::testing::PrintToString(spoken.lines);
  EXPECT_FALSE(spoken.audio.empty());
  ASSERT_TRUE(server_->running()) << platform::testing::tailOfFile(root() / "server/logs/speech-dispatcher.log");

  const size_t next = written();
  const platform::testing::ProgramRun again = programWithin({"/usr/bin/spd-say", "-w", "-o", "quorrel", "Next one."}, 30);
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_FALSE(writtenSince(next).lines.empty());
  EXPECT_EQ(writtenSince(next).lines.back(), "702 END");

  // A client in SSML mode that sends words without a root element gets the
  // message's events.
  SsipClient client(socket());
  ASSERT_TRUE(client.connected()) << client.error();
  EXPECT_EQ(client.send({"SET SELF CLIENT_NAME \"test:ssml:main\""}), "208 OK CLIENT NAME SET");
  EXPECT_EQ(client.send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
  EXPECT_EQ(client.send({"SET SELF SSML_MODE on"}), "219 OK SSML MODE SET");
  EXPECT_EQ(client.send({"SET SELF NOTIFICATION ALL on"}), "220 OK NOTIFICATION SET");
  EXPECT_EQ(client.send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(client.send({"Plain words.", "."}), "225 OK MESSAGE QUEUED");
  EXPECT_TRUE(client.waitForEvent("701 BEGIN", 30));
  EXPECT_TRUE(client.waitForEvent("702 END", 30));
  EXPECT_TRUE(server_->running());
}

// The server's volume, as recorded from the sink: silent at -100, the
// extension's samples at 100 (the server's usual default), half of them at 0.
TEST_F(SpeechServerTest, TheVolumeIsAGainOnTheSamplesThatArePlayed) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  const std::vector<float> samples = coreSamples("Tovin", "Volume check.");
  std::map<int, double> heard;  // rms of what the sink played, by volume
  for (const int volume : {100, 0, -100}) {
    const float gain = static_cast<float>(volume + 100) / 200;
    const size_t from = written();
    const std::vector<int16_t> played = playedWhile([&] {
      const platform::testing::ProgramRun spoken = program(
          {"/usr/bin/spd-say", "-w", "-o", "quorrel", "-y", "Tovin", "-i", std::to_string(volume), "Volume check."});
      EXPECT_EQ(spoken.status, 0) << spoken.err;
    });

    std::vector<float> expected = samples;
    for (float& v : expected) v *= gain;
    EXPECT_EQ(writtenSince(from).audio, testing::pcm16Of(expected)) << volume;
    heard[volume] = rms(played);
    if (volume == -100) {
      EXPECT_TRUE(played.empty()) << "rms " << heard[volume];
    } else {
      // All of it played (the null sink may stall under load).
      EXPECT_GE(static_cast<double>(played.size()), static_cast<double>(samples.size()) - 0.05 * 24000) << volume;
      EXPECT_LE(static_cast<double>(played.size()), static_cast<double>(samples.size()) + 0.5 * 24000) << volume;
      EXPECT_NEAR(heard[volume], rms(testing::pcm16Of(expected)), 0.03 * rms(testing::pcm16Of(samples))) << volume;
    }
  }
  EXPECT_NEAR(heard[0] / heard[100], 0.5, 0.02);
}

// Where the server has no symbol tables for a message's language (here "c",
// what spd-say sends under a C locale) it leaves punctuation to the module
// and sends the client's mode: the module reads the punctuation out as the
// server reads it for English (the texts below are what the server sends a
// module for this message in English). For English the server does it
// itself and sends "none", and the module speaks the same.
TEST_F(SpeechServerTest, PunctuationModesAreSpokenAsTheServerReadsThemForEnglish) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  const std::map<std::string, std::string> asTheServerReadsIt = {
      {"none", " 1 (yes) costs $5, ok?"},
      {"some", " number 1 (yes) costs $5, ok?"},
      {"most", " number 1  left paren(yes right paren) costs $5, ok?"},
      {"all", " number 1  left paren(yes right paren) costs  dollar 5 comma, ok question?"},
  };
  SsipClient client(socket());
  ASSERT_TRUE(client.connected()) << client.error();
  EXPECT_EQ(client.send({"SET SELF CLIENT_NAME \"test:punctuation:main\""}), "208 OK CLIENT NAME SET");
  EXPECT_EQ(client.send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
  EXPECT_EQ(client.send({"SET SELF SYNTHESIS_VOICE Tovin"}), "209 OK VOICE SET");
  // The first second of the message, which goes out at once.
  constexpr size_t kHeard = 24000;
  const auto spoken = [&](const std::string& language, const std::string& mode) {
    EXPECT_EQ(client.send({"SET SELF LANGUAGE " + language}), "201 OK LANGUAGE SET");
    EXPECT_EQ(client.send({"SET SELF PUNCTUATION " + mode}), "205 OK PUNCTUATION SET");
    const size_t from = written();
    EXPECT_EQ(client.send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(client.send({"#1 (yes) costs $5, ok? Then more.", "."}), "225 OK MESSAGE QUEUED");
    EXPECT_TRUE(waitFor([from] { return writtenSince(from).audio.size() >= kHeard; }, 60)) << language << " " << mode;
    EXPECT_EQ(client.send({"STOP self"}), "210 OK STOPPED");
    EXPECT_TRUE(waitFor([from] { return sawSince(from, "703 STOP") || sawSince(from, "702 END"); }, 20));
    std::vector<int16_t> audio = writtenSince(from).audio;
    audio.resize(std::min(audio.size(), kHeard));
    return audio;
  };
  std::map<std::string, std::vector<int16_t>> heard;
  for (const auto& [mode, text] : asTheServerReadsIt) {
    heard[mode] = spoken("c", mode);
    std::vector<int16_t> expected = testing::pcm16Of(coreSamples("Tovin", text));
    expected.resize(std::min(expected.size(), kHeard));
    EXPECT_EQ(heard[mode], expected) << mode;
  }
  EXPECT_NE(heard["none"], heard["some"]);
  EXPECT_NE(heard["some"], heard["most"]);
  EXPECT_NE(heard["most"], heard["all"]);
  // (Only "some" in English: a server that has been asked to reload its
  // configuration, as registering the module does, reads the punctuation of
  // each language it loads afterwards out twice, "left paren left paren(".)
  EXPECT_EQ(spoken("en", "some"), heard["some"]);
  EXPECT_EQ(spoken("en", "none"), heard["none"]);
  EXPECT_EQ(client.send({"SET SELF PUNCTUATION none"}), "205 OK PUNCTUATION SET");
}

// Each stretch is synthesised as soon as the one before is: with a
// synthesis that takes 1.8 s per sentence (the slow stand-in) and sentences
// that take longer to say, the sink plays them without a hole between them.
TEST_F(SpeechServerTest, NoSilenceOpensBetweenSentencesThatSynthesiseFasterThanTheyPlay) {
  ASSERT_EQ(registration().status, 0) << registration().err;
  const std::string one = "This first sentence takes a little while.";
  const std::string two = "The second one follows it closely.";
  std::vector<float> expected = coreSamples("Tovin", one);
  const size_t first = expected.size();
  const std::vector<float> second = coreSamples("Tovin", two);
  ASSERT_GT(first, 24000u * 2.5);  // longer than the synthesis takes
  expected.insert(expected.end(), second.begin(), second.end());

  const size_t from = written(slowCapture());
  const std::vector<int16_t> played = playedWhile([&] {
    const platform::testing::ProgramRun spoken =
        program({"/usr/bin/spd-say", "-w", "-o", "quorrelslow", "-y", "Tovin", one + " " + two});
    EXPECT_EQ(spoken.status, 0) << spoken.err;
  });

  EXPECT_EQ(writtenSince(from, slowCapture()).audio, testing::pcm16Of(expected));
  const double own = static_cast<double>(longestSilence(testing::pcm16Of(expected)).first) / 24000;
  const auto [silence, end] = longestSilence(played);
  const double heard = static_cast<double>(silence) / 24000;
  RecordProperty("longest_silence_heard_ms", static_cast<int>(heard * 1000));
  EXPECT_LE(heard, own + 0.3) << "the synthesis' own longest silence: " << own << " s; the one heard ends at "
                              << static_cast<double>(end) / 24000 << " s, the first sentence at "
                              << static_cast<double>(first) / 24000 << " s";
  EXPECT_LE(static_cast<double>(played.size()), static_cast<double>(expected.size()) + 0.3 * 24000);
}

// A module that plays on PulseAudio itself: the sound server killed a second
// into a message ends the message at once with "703 STOP", which the
// client hears as a cancelled message, and one error line in the module's
// log says why; the server goes on serving, and once the sound server is
// back on the same socket the next message plays whole.
TEST_F(SpeechServerTest, ASoundServerThatDiesMidMessageEndsItAndTheNextOnePlaysWholeOnceItIsBack) {
  ASSERT_EQ(registration().status, 0) << registration().err;  // the server has found the user's modules
  SsipClient client(socket());
  ASSERT_TRUE(client.connected()) << client.error();
  EXPECT_EQ(client.send({"SET SELF CLIENT_NAME \"test:pulse:main\""}), "208 OK CLIENT NAME SET");
  EXPECT_EQ(client.send({"SET SELF OUTPUT_MODULE quorrelpulse"}), "216 OK OUTPUT MODULE SET");
  EXPECT_EQ(client.send({"SET SELF SYNTHESIS_VOICE Tovin"}), "209 OK VOICE SET");
  EXPECT_EQ(client.send({"SET SELF NOTIFICATION ALL on"}), "220 OK NOTIFICATION SET");
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "This is sentence number " + std::to_string(i) + " of a long text. ";
  const size_t from = written(pulseCapture());
  EXPECT_EQ(client.send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(client.send({text, "."}), "225 OK MESSAGE QUEUED");
  ASSERT_TRUE(client.waitForEvent("701 BEGIN", 60))
      << platform::testing::tailOfFile(root() / "server/logs/quorrelpulse.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ownPulse_->kill();
  const Clock::time_point killed = Clock::now();
  EXPECT_TRUE(client.waitForEvent("703 CANCELED", 10))
      << ::testing::PrintToString(writtenSince(from, pulseCapture()).lines);
  const double cancelled = std::chrono::duration<double>(Clock::now() - killed).count();
  RecordProperty("cancelled_after_kill_ms", static_cast<int>(cancelled * 1000));
  EXPECT_LT(cancelled, 5.0);  // the speech left to play lasts longer
  const std::vector<std::string> ended = writtenSince(from, pulseCapture()).lines;
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "702 END"), 0) << ::testing::PrintToString(ended);
  EXPECT_EQ(ended.empty() ? "" : ended.back(), "703 STOP");
  const std::string log = platform::testing::fileContents(root() / "server/logs/quorrelpulse.log");
  EXPECT_EQ(occurrences(log, "error: the audio output failed: "), 1u) << log;
  EXPECT_TRUE(server_->running());

  ASSERT_TRUE(ownPulse_->start()) << ownPulse_->error();
  platform::testing::SinkRecording recording(ownPulseEnvironment(), "float32le", 24000);
  ASSERT_TRUE(recording.error().empty()) << recording.error();
  EXPECT_EQ(client.send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(client.send({"Back again.", "."}), "225 OK MESSAGE QUEUED");
  EXPECT_TRUE(client.waitForEvent("701 BEGIN", 30));
  EXPECT_TRUE(client.waitForEvent("702 END", 30))
      << platform::testing::tailOfFile(root() / "server/logs/quorrelpulse.log");
  const platform::testing::Heard heard =
      platform::testing::heardOf(recording.stop(), coreSamples("Tovin", "Back again."));
  EXPECT_TRUE(heard.whole()) << heard;
  EXPECT_TRUE(server_->running());
}

// A pause in a message's last sentence, after which the server put no mark
// to pause at: the module ends the message at once as cancelled, and the
// server speaks on. (The server stops its playback for a pause only at one
// of its marks; on an END or a "704 PAUSE" with no mark after PAUSE it
// waits forever and speaks nothing more, for any client.)
TEST_F(SpeechServerTest, APauseInAMessagesLastSentenceLeavesTheServerSpeaking) {
  std::string why;
  const std::optional<OwnServer> own = startOwnServer("last-sentence", why);
  ASSERT_TRUE(own) << why;
  const auto speaks = [&](SsipClient& c, const std::string& text) {
    EXPECT_EQ(c.send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(c.send({text, "."}), "225 OK MESSAGE QUEUED");
    const std::string id = c.messageId();
    return !id.empty() && c.waitForEvent("701 BEGIN", 60, id) && c.waitForEvent("702 END", 120, id);
  };
  const std::unique_ptr<SsipClient> reader = own->client("reader");
  const std::unique_ptr<SsipClient> other = own->client("other");

  EXPECT_EQ(reader->send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(reader->send({"One sentence only, and long enough to be paused well before its end, as a screen "
                          "reader user pauses a line that is being read.",
                          "."}),
            "225 OK MESSAGE QUEUED");
  const std::string id = reader->messageId();
  ASSERT_TRUE(reader->waitForEvent("701 BEGIN", 60, id)) << own->state();
  EXPECT_EQ(reader->send({"PAUSE self"}), "211 OK PAUSED");
  ASSERT_TRUE(reader->waitForEvent("703 CANCELED", 20, id)) << own->state();
  const std::vector<std::string> ended = own->written();
  EXPECT_EQ(ended.empty() ? "" : ended.back(), "703 STOP");

  EXPECT_TRUE(speaks(*other, "Still here.")) << own->state();
  // The server keeps the message as paused and speaks it again on RESUME;
  // it speaks on after that.
  EXPECT_EQ(reader->send({"RESUME self"}), "212 OK RESUMED");
  EXPECT_TRUE(speaks(*other, "Still here after the resume.")) << own->state();
  EXPECT_TRUE(own->server->running()) << own->state();
}

// The server reads what the module writes only as fast as its playback
// takes audio, and it pauses a message whose END it has not read by asking
// the module; one whose END it has read, it pauses itself. A PAUSE at any
// moment of a message's last second and a half, and just past its end,
// leaves it speaking: each is resumed, and another client's message then
// ends. (With the END written as soon as the audio was out, a second ahead
// of playback, a pause about half a second later found the module done and
// no "704 PAUSE" coming: the server logged "we sent PAUSE too late" and
// spoke nothing more, for any client, until it was restarted.)
TEST_F(SpeechServerTest, APauseAtAnyMomentAroundAMessagesEndLeavesTheServerSpeaking) {
  std::string why;
  const std::optional<OwnServer> own = startOwnServer("pause-at-the-end", why);
  ASSERT_TRUE(own) << why;
  const std::unique_ptr<SsipClient> reader = own->client("reader");
  const std::unique_ptr<SsipClient> other = own->client("other");
  const std::string sentence = "Delta bravo.";
  // Its length as the client hears it, from BEGIN to END.
  EXPECT_EQ(reader->send({"SPEAK"}), "230 OK RECEIVING DATA");
  EXPECT_EQ(reader->send({sentence, "."}), "225 OK MESSAGE QUEUED");
  std::string id = reader->messageId();
  ASSERT_TRUE(reader->waitForEvent("701 BEGIN", 60, id)) << own->state();
  const Clock::time_point begun = Clock::now();
  ASSERT_TRUE(reader->waitForEvent("702 END", 60, id)) << own->state();
  const double length = std::chrono::duration<double>(Clock::now() - begun).count();
  ASSERT_GT(length, 1.0);

  for (double at = std::max(0.0, length - 1.3); at < length + 0.45; at += 0.2) {
    EXPECT_EQ(reader->send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(reader->send({sentence, "."}), "225 OK MESSAGE QUEUED");
    id = reader->messageId();
    ASSERT_TRUE(reader->waitForEvent("701 BEGIN", 60, id)) << at << "\n" << own->state();
    std::this_thread::sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(at)));
    EXPECT_EQ(reader->send({"PAUSE self"}), "211 OK PAUSED");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reader->send({"RESUME self"}), "212 OK RESUMED");
    EXPECT_EQ(other->send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(other->send({"Hi.", "."}), "225 OK MESSAGE QUEUED");
    const std::string next = other->messageId();
    ASSERT_TRUE(other->waitForEvent("702 END", 30, next))
        << "another client's message did not end after a pause " << at << " s after BEGIN of a message of "
        << length << " s\n"
        << own->state();
  }
  EXPECT_TRUE(own->server->running()) << own->state();
}

// The two clients, each on a private server of the test: A speaks a
// line of 350 characters and ". Another.", pauses a second after BEGIN and
// cancels 0.3 s later, before the pause has come (the module answers the
// STOP with "703 STOP" alone, and A hears its message cancelled), queues a
// message while paused and leaves without resuming; B does the same,
// resumes, and then a third client speaks.
//
// speech-dispatcher 0.11.4 crashes on B's RESUME whatever the module
// answers (README, "Pause and resume"): it files a message among its paused
// ones as soon as it sends PAUSE, keeps it there when the message is
// cancelled, forgets its client's settings once that client has gone and
// its queued message has been spoken, and on the next RESUME of any client
// reloads it and reads the settings it no longer has (queue_message <-
// reload_message <- speak). The test checks the module's part, and where
// the server ends, it is skipped with the reason; a server that survives
// must speak the third client's message.
TEST_F(SpeechServerTest, TwoClientsThatPauseAndCancelBeforeThePauseComesAndOneResumes) {
  std::string why;
  const std::optional<OwnServer> own = startOwnServer("pause-cancel", why);
  ASSERT_TRUE(own) << why;
  std::string line;
  while (line.size() < 340) line += (line.empty() ? "" : " ") + std::string("words and more words");
  line = line.substr(0, 350);
  ASSERT_EQ(line.size(), 350u);

  std::unique_ptr<SsipClient> resumer;  // B, connected until the end
  for (const std::string name : {"a", "b"}) {
    auto client = std::make_unique<SsipClient>(own->socket());
    SsipClient& c = *client;
    ASSERT_TRUE(c.connected()) << c.error();
    EXPECT_EQ(c.send({"SET SELF CLIENT_NAME \"test:" + name + ":main\""}), "208 OK CLIENT NAME SET");
    EXPECT_EQ(c.send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
    EXPECT_EQ(c.send({"SET SELF NOTIFICATION ALL on"}), "220 OK NOTIFICATION SET");
    EXPECT_EQ(c.send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(c.send({line + ". Another.", "."}), "225 OK MESSAGE QUEUED");
    const std::string id = c.messageId();
    ASSERT_FALSE(id.empty());
    // (B first gets the events of A's queued message, which the server
    // speaks first, when B has the socket number A had.)
    ASSERT_TRUE(c.waitForEvent("701 BEGIN", 120, id)) << name << "\n" << own->state();
    const size_t from = own->written().size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(c.send({"PAUSE self"}), "211 OK PAUSED");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.send({"CANCEL self"}), "213 OK CANCELED");
    ASSERT_TRUE(c.waitForEvent("703 CANCELED", 20, id)) << name << "\n" << own->state();
    const std::vector<std::string> all = own->written();
    const std::vector<std::string> message(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                           all.end());
    EXPECT_EQ(std::count(message.begin(), message.end(), "703 STOP"), 1) << name << "\n" << own->state();
    EXPECT_EQ(std::count(message.begin(), message.end(), "704 PAUSE"), 0) << name << "\n" << own->state();
    EXPECT_EQ(c.send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(c.send({"Queued while paused.", "."}), "225 OK MESSAGE QUEUED");
    if (name == "b") {
      // Without a reply only when the server has ended (below).
      const std::string resumed = c.send({"RESUME self"});
      EXPECT_TRUE(resumed == "212 OK RESUMED" || own->server->waitForEnd(5)) << resumed;
      resumer = std::move(client);
    }
  }

  // The server ends at once on the RESUME, or speaks on.
  const bool crashed = own->server->waitForEnd(5);
  bool spoken = false;
  if (!crashed) {
    SsipClient c(own->socket());
    ASSERT_TRUE(c.connected()) << c.error() << "\n" << own->state();
    EXPECT_EQ(c.send({"SET SELF OUTPUT_MODULE quorrel"}), "216 OK OUTPUT MODULE SET");
    EXPECT_EQ(c.send({"SET SELF NOTIFICATION ALL on"}), "220 OK NOTIFICATION SET");
    EXPECT_EQ(c.send({"SPEAK"}), "230 OK RECEIVING DATA");
    EXPECT_EQ(c.send({"Still here.", "."}), "225 OK MESSAGE QUEUED");
    spoken = c.waitForEvent("702 END", 180, c.messageId());
  }
  if (!own->server->running()) {
    GTEST_SKIP() << "speech-dispatcher ended on the second client's RESUME, a fault of the server (README, "
                    "\"Pause and resume\"): "
                 << own->server->state(5);
  }
  EXPECT_TRUE(spoken) << own->state();
}

}  // namespace
}  // namespace quorrel::speechd
