// End to end with the real speech server: a private speech-dispatcher and a
// PulseAudio server with a null sink, both started by the test for a user
// whose home, XDG and runtime folders are a temporary folder; the
// application (Quorrel) registers the module, and spd-say speaks through it.
//
// The module of the test's prefix is a wrapper that runs the real module and
// keeps a copy of what it writes to the server, so that the test reads the
// audio the module sent ("705" events) as the server read it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "speech/core/testing/core_samples.h"
#include "tools/make_model/model_maker.h"

namespace quorrel::speechd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Transcript;

constexpr const char* kPrograms[] = {"/usr/bin/speech-dispatcher", "/usr/bin/spd-say", "/usr/bin/pulseaudio",
                                     "/usr/bin/parec"};

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A client of the server, speaking its protocol (SSIP) on its socket.
class SsipClient {
 public:
  explicit SsipClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    connected_ =
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  // Sends `lines` (each ended by CR LF) and returns the last line of the
  // reply ("NNN TEXT").
  std::string send(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    if (::write(fd_.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    for (std::string line;;) {
      char c;
      if (::read(fd_.get(), &c, 1) != 1) return {};
      if (c != '\n') {
        if (c != '\r') line += c;
        continue;
      }
      if (line.size() > 3 && line[3] == ' ') return line;
      line.clear();
    }
  }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
};

class SpeechServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : kPrograms) {
      if (!fs::exists(program)) {
        skip_ = std::string(program) + " is not installed (scripts/setup.sh installs it)";
        return;
      }
    }
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok());
    model_ = new vask::model_maker::TempModel(std::move(*made));
    root_ = new platform::testing::TempDir;
    layOutPrefix();
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);

    pulse_ = new platform::testing::PrivatePulseAudio(root(), run(), environment());
    ASSERT_TRUE(pulse_->error().empty()) << pulse_->error();

    std::string why;
    server_ = startServer("/usr/bin/speech-dispatcher", socket(), root() / "server", why).release();
    ASSERT_NE(server_, nullptr) << why;
  }
  // A private speech-dispatcher started as `program` for the test's user
  // with the runtime folder `runtime`, listening on `socket`, its log folder
  // and its output in `folder`; nothing, with the reason in `why`, when it
  // does not listen within 30 s.
  static std::unique_ptr<platform::testing::RunningProgram> startServer(const fs::path& program,
                                                                        const fs::path& socket,
                                                                        const fs::path& folder,
                                                                        std::string& why,
                                                                        const fs::path& runtime = run()) {
    // Without its log folder the server logs to its standard output.
    fs::create_directories(folder / "logs");
    auto server = std::make_unique<platform::testing::RunningProgram>(
        std::vector<std::string>{program.string(), "-s", "-t", "300", "-c", "unix_socket", "-S", socket.string(),
                                 "-L", (folder / "logs").string()},
        environment(runtime));
    if (server->waitFor([&] { return fs::exists(socket) || !server->running(); }, 30) && server->running()) {
      return server;
    }
    why = "speech-dispatcher did not listen on " + socket.string() + "\n" +
          platform::testing::tailOfFile(folder / "logs/speech-dispatcher.log") + "\n--- its output ---\n" +
          tail(server->out()) + "\n--- its errors ---\n" + tail(server->err());
    return nullptr;
  }
  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? "…" + text.substr(text.size() - 4000) : text;
  }
  static void TearDownTestSuite() {
    delete server_;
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
    const fs::path wrapper = prefix() / "lib/quorrel/speech-dispatcher/sd_quorrel";
    writeFile(wrapper, "#!/bin/sh\n'" + real.string() + "' \"$@\" | tee -a '" + capture().string() + "'\n");
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // The test's user: every folder in the temporary folder, the private
  // servers as the user's.
  static std::vector<std::string> environment(const fs::path& runtime = run()) {
    const fs::path home = root() / "home";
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
  // The application's registration, run once for the suite.
  static const platform::testing::ProgramRun& registration() {
    static const platform::testing::ProgramRun r =
        program({(prefix() / "bin/Quorrel").string(), "--register-and-quit"});
    return r;
  }

  // How much the module has written so far, and what it wrote after that.
  static size_t written() { return platform::testing::fileContents(capture()).size(); }
  static Transcript writtenSince(size_t from) {
    return testing::readTranscript(platform::testing::fileContents(capture()).substr(from));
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
  static inline platform::testing::RunningProgram* server_ = nullptr;
};

TEST_F(SpeechServerTest, RegistersThenSpdSayListsTheVoicesAndSpeaksThroughTheModule) {
  const platform::testing::ProgramRun& registered = registration();
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_TRUE(registered.out.starts_with("REGISTERED_VOICES=6 com.tanwhisk.quorrel.provider.arvelle,"))
      << registered.out;
  EXPECT_TRUE(fs::is_symlink(root() / "home/.local/libexec/speech-dispatcher-modules/sd_quorrel"));

  const platform::testing::ProgramRun listed = program({"/usr/bin/spd-say", "-o", "quorrel", "-L"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"Arvelle", "Tovin", "Linnow", "Quessa", "Dorrick", "Halvin"}) {
    EXPECT_NE(listed.out.find(std::string(name) + " "), std::string::npos) << name << "\n" << listed.out;
  }

  // Two sentences: the server marks the first one's end.
  const size_t from = written();
  platform::testing::SinkRecording parec(environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  const platform::testing::ProgramRun spoken =
      program({"/usr/bin/spd-say", "-w", "-o", "quorrel", "-y", "Tovin", "Hello there. Goodbye now."});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  std::vector<int16_t> heard(recorded.size() / 2);
  std::memcpy(heard.data(), recorded.data(), heard.size() * 2);
  const auto sound = [](int16_t s) { return s != 0; };
  const auto firstSound = std::find_if(heard.begin(), heard.end(), sound);
  const auto lastSound = std::find_if(heard.rbegin(), heard.rend(), sound);
  ASSERT_NE(firstSound, heard.end()) << "the sink's monitor heard nothing";
  const double heardSeconds = static_cast<double>(lastSound.base() - firstSound) / 24000;
  EXPECT_GE(heardSeconds, seconds * 0.95);
  EXPECT_LE(heardSeconds, seconds * 1.5 + 0.5);  // the null sink may stall under load
}

// A server that writes megabytes to its standard output before it listens
// (its log goes there when its log folder is missing, and a module may list
// thousands of voices at start) comes up all the same: what it writes never
// waits for a reader.
TEST_F(SpeechServerTest, AServerThatPrintsMegabytesBeforeItListensComesUp) {
  const fs::path folder = root() / "loud";
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  const fs::path loud = folder / "speech-dispatcher";
  writeFile(loud, "#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' x\necho\nexec /usr/bin/speech-dispatcher \"$@\"\n");
  fs::permissions(loud, fs::perms::owner_all);

  std::string why;
  const auto server = startServer(loud, folder / "run/speechd.sock", folder, why, folder / "run");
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
  ASSERT_TRUE(client.connected());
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

}  // namespace
}  // namespace quorrel::speechd
