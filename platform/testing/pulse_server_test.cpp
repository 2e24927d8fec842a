#include "platform/testing/pulse_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// The test's user, whose sound server is the one at `runtime`/pulse/native.
std::vector<std::string> userOf(const fs::path& home, const fs::path& runtime) {
  return environmentWith({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                          "XDG_RUNTIME_DIR=" + runtime.string(),
                          "PULSE_SERVER=unix:" + (runtime / "pulse/native").string()},
                         {"HOME=", "XDG_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="});
}

TEST(SinkRecording, WithoutAServerItSaysWhy) {
  const std::string missing = missingProgram({"/usr/bin/parec"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  SinkRecording recording(userOf(dir.path() / "home", dir.path() / "run"), "float32le", 24000);
  const std::string& error = recording.error();
  EXPECT_TRUE(error.starts_with("the recorder (parec) recorded nothing in 30 s; it has ended: exit status 1\n"))
      << error;
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  EXPECT_EQ(recording.stop(), "");
}

// A recorder held up (here stopped) from before a tone until after stop()
// was asked still hands over the whole tone: the recording ends only once
// the recorder has caught up.
TEST(SinkRecording, ARecorderHeldUpUntilAfterTheStopStillHoldsTheWholeTone) {
  const std::string missing = missingProgram({"/usr/bin/pulseaudio", "/usr/bin/parec", "/usr/bin/pacat"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::vector<std::string> env = userOf(dir.path() / "home", run);
  PrivatePulseAudio server(dir.path(), run, env, {"float32le", 24000, 1, false});
  ASSERT_TRUE(server.error().empty()) << server.error();

  // 1 s of a tone whose every sample differs from silence.
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * (0.5f + static_cast<float>(i % 100) / 200.0f);
  const fs::path toneFile = dir.path() / "tone.f32";
  std::ofstream(toneFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * sizeof(float)));

  SinkRecording recording(env, "float32le", 24000);
  ASSERT_TRUE(recording.error().empty()) << recording.error();
  ASSERT_EQ(::kill(recording.pid(), SIGSTOP), 0);
  // pacat ends once the server has played the whole file.
  const ProgramRun played = runProgram({"/usr/bin/pacat", "--raw", "--format=float32le", "--rate=24000",
                                        "--channels=1", "-d", kPrivateSink, toneFile.string()},
                                       env);
  ASSERT_EQ(played.status, 0) << played.err;
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stop() has been asked by now
    ::kill(recording.pid(), SIGCONT);
  });
  const std::string recorded = recording.stop();
  resume.join();
  const Heard heard = heardOf(recorded, tone);
  EXPECT_TRUE(heard.whole()) << heard;
}

}  // namespace
}  // namespace platform::testing
