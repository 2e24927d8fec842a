/*
 * Exercises the outputs that need no sound device, the fallback when no server answers, and the
 * observer list. Completions arrive on the output's own thread, so the tests pass each result
 * through a promise; waiting on its future also makes what that thread wrote earlier visible to
 * the test. The WAV tests compare the file byte for byte with a header and samples built
 * independently of the output.
 */
#include "platform/audio_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "base/wav.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Schedules `samples`, plays, and waits until the buffer is reported.
BufferEnd playAndWait(AudioOutput& output, std::vector<float> samples) {
  // Captured by reference, which works because this function does not return until the completion
  // has set the value.
  std::promise<BufferEnd> end;
  output.player().scheduleBuffer(std::move(samples), [&](const BufferEnd& e) { end.set_value(e); });
  output.player().play();
  return end.get_future().get();
}

std::string readFile(const fs::path& path) { return testing::fileContents(path); }

TEST(WavFileOutput, EveryOutputOfTheFactoryAppendsToOneCompleteFile) {
  TempDir dir;
  const fs::path path = dir.path() / "out.wav";
  AudioOutputFactory factory = wavFileOutputFactory(path);
  {
    std::unique_ptr<AudioOutput> first = factory({24000.0, 1});
    EXPECT_FALSE(first->isRunning());
    ASSERT_EQ(first->start(), std::nullopt);
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(playAndWait(*first, {0.25f, -0.5f}), BufferEnd::playedBack());
    // Two mono floats of 4 bytes each follow the header.
    EXPECT_EQ(readFile(path).size(), base::wav::kFloatHeaderBytes + 8);
  }
  // The first output is gone, but the factory still holds the open file, so this start appends
  // instead of truncating.
  std::unique_ptr<AudioOutput> second = factory({24000.0, 1});
  ASSERT_EQ(second->start(), std::nullopt);
  EXPECT_EQ(playAndWait(*second, {1.0f}), BufferEnd::playedBack());

  const float samples[] = {0.25f, -0.5f, 1.0f};
  // The header must count the frames of both outputs: 2 from the first and 1 from the second.
  std::string expected = base::wav::float_header(3, 24000, 1);
  expected.append(reinterpret_cast<const char*>(samples), sizeof samples);
  EXPECT_EQ(readFile(path), expected);

  EXPECT_NE(factory({16000.0, 1})->start(), std::nullopt);  // another format
  // Making the factory and the output touches no file; the absent folder shows only when start
  // tries to create it.
  EXPECT_NE(wavFileOutputFactory(dir.path() / "missing" / "out.wav")({24000.0, 1})->start(), std::nullopt);
}

// A buffer the WAV file cannot take fails the output with the reason: the
// observers hear of it, the buffers after it fail too, and so do later
// ones, at once; the file stays complete with what was written.
TEST(WavFileOutput, AWriteThatFailsFailsTheOutput) {
  TempDir dir;
  const fs::path path = dir.path() / "out.wav";
  std::unique_ptr<AudioOutput> output = wavFileOutputFactory(path)({24000.0, 1});
  ASSERT_EQ(output->start(), std::nullopt);
  bool changed = false;
  const auto observation = output->observeConfigurationChange([&] { changed = true; });

  // The file may not grow past its header and one small buffer.
  rlimit limit{}, kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
  limit = kept;
  // Leaves room for exactly two mono floats, so the first buffer fits and the next, of 400 bytes,
  // cannot write its first byte.
  limit.rlim_cur = base::wav::kFloatHeaderBytes + 8;
  // Exceeding the limit raises SIGXFSZ, which by default ends the process; ignored, the write
  // fails with an error instead.
  void (*const handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::promise<BufferEnd> fits, tooLarge, after, later;
  // All three buffers are queued before play, so the third is still waiting when the second one
  // fails.
  output->player().scheduleBuffer({0.25f, -0.5f}, [&](const BufferEnd& e) { fits.set_value(e); });
  output->player().scheduleBuffer(std::vector<float>(100, 0.5f), [&](const BufferEnd& e) { tooLarge.set_value(e); });
  output->player().scheduleBuffer({1.0f}, [&](const BufferEnd& e) { after.set_value(e); });
  output->player().play();
  // Waits for the failure before the limit is lifted, since otherwise the large write could still
  // succeed.
  const BufferEnd failed = tooLarge.get_future().get();
  ::setrlimit(RLIMIT_FSIZE, &kept);
  ::signal(SIGXFSZ, handler);

  EXPECT_EQ(fits.get_future().get(), BufferEnd::playedBack());
  EXPECT_EQ(failed.kind, BufferEnd::Kind::failed);
  // Only the start of the reason is fixed; the rest is the system's own error text.
  EXPECT_TRUE(failed.reason.starts_with("cannot write " + path.string() + ": ")) << failed.reason;
  EXPECT_EQ(after.get_future().get(), failed);
  // A plain bool is enough: observers are called before the failed completion, and the test has
  // already waited for that completion.
  EXPECT_TRUE(changed);
  EXPECT_FALSE(output->isRunning());
  // Needs no new play, because an output that has failed ends a buffer as soon as it is scheduled.
  output->player().scheduleBuffer({1.0f}, [&](const BufferEnd& e) { later.set_value(e); });
  EXPECT_EQ(later.get_future().get(), failed);

  const float samples[] = {0.25f, -0.5f};
  std::string expected = base::wav::float_header(2, 24000, 1);
  expected.append(reinterpret_cast<const char*>(samples), sizeof samples);
  // Neither the failed buffer nor the one after it may be counted in the header or leave bytes
  // behind.
  EXPECT_EQ(readFile(path), expected);
}

TEST(InstantOutputs, StoppingDropsWhatIsScheduled) {
  const struct {
    const char* name;
    bool stopOutput;  // else the player
  } cases[] = {{"player stop", false}, {"output stop", true}};
  for (const auto& c : cases) {
    // Started but not playing, so both buffers are sure to be still in the queue when the stop
    // comes.
    std::unique_ptr<AudioOutput> output = nullAudioOutputFactory()({24000.0, 1});
    ASSERT_EQ(output->start(), std::nullopt);
    std::promise<BufferEnd> first, second;
    output->player().scheduleBuffer({0.1f}, [&](const BufferEnd& e) { first.set_value(e); });
    output->player().scheduleBuffer({0.2f}, [&](const BufferEnd& e) { second.set_value(e); });
    EXPECT_FALSE(output->player().isPlaying());  // nothing plays before play()
    if (c.stopOutput) {
      output->stop();
    } else {
      output->player().stop();
    }
    EXPECT_EQ(first.get_future().get(), BufferEnd::dropped()) << c.name;
    EXPECT_EQ(second.get_future().get(), BufferEnd::dropped()) << c.name;
    // Stopping the player leaves the output running; stopping the output ends both.
    EXPECT_EQ(output->isRunning(), !c.stopOutput) << c.name;
  }
}

// With no sound server, an output fails to start with the reason; the next
// output asks the server again, and one that answers by then is used.
TEST(SoundServerOutputs, NoServerIsAFailedStartAndEveryOutputAsksAgain) {
  std::string error;
  EXPECT_EQ(connectPulseAudio({24000.0, 1}, "test", "unix:/nonexistent/native", error), nullptr);
  EXPECT_FALSE(error.empty());

  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // The connection is attempted inside the factory call, so the environment variable has to be set
  // only around this line.
  std::unique_ptr<AudioOutput> output = systemAudioOutputFactory("test")({24000.0, 1});
  ::unsetenv("PULSE_SERVER");
  ASSERT_NE(output, nullptr);
  // The reason recorded while connecting comes back from start, and equals the one from the direct
  // attempt above.
  EXPECT_EQ(output->start(), error);
  EXPECT_FALSE(output->isRunning());

  int asked = 0;
  // Refuses the first request and answers the second, like a server that comes up in between.
  AudioOutputFactory factory = soundServerOutputFactory([&](const AudioFormat&, std::string& why) {
    ++asked;
    if (asked == 1) {
      why = "Connection refused";
      return std::unique_ptr<AudioOutput>();
    }
    return nullAudioOutputFactory()({24000.0, 1});
  });
  EXPECT_EQ(factory({24000.0, 1})->start(), "Connection refused");
  std::unique_ptr<AudioOutput> later = factory({24000.0, 1});
  ASSERT_EQ(later->start(), std::nullopt);
  EXPECT_EQ(playAndWait(*later, {0.5f}), BufferEnd::playedBack());
  // One request for each output made; start does not ask again.
  EXPECT_EQ(asked, 2);
}

TEST(ObserverList, RegistrationsEndWithTheirObservation) {
  ObserverList list;
  int a = 0, b = 0;
  auto first = list.add([&] { ++a; });
  auto second = list.add([&] { ++b; });
  list.notify();
  // Ends only the first registration, so the second notify reaches `b` alone, leaving 1 and 2.
  first.reset();
  list.notify();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // The ended slot may still sit in the list's vector, but it is not counted.
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace platform
