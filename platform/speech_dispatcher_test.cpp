/*
 * Checks SpeechDispatcher on real files, links, modes and locks in a temporary folder, with a
 * scripted runner in place of spd-say. The configuration tests write a system or user file, make a
 * change, and compare the resulting text and the reported kind of change. Setting and restoring
 * the default are tied together by a record in the state folder, which carries the replaced lines
 * from one call to the next. Other tests cover refused links and folders, waiting for another
 * holder of the lock, and telling a running server by the lock on its pid file.
 */
#include "platform/speech_dispatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/property_list.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace sd = speech_dispatcher;
using testing::fileContents;
using testing::TempDir;

// A system configuration in the manner of the packaged one: comments, a
// client section that sets its own module, an include.
constexpr char kSystemConfig[] =
    "# speechd.conf\n"
    "LogDir  \"default\"\n"
    "#DefaultModule espeak-ng\n"
    "BeginClient \"emacs:*\"\n"
    "  DefaultModule festival\n"
    "EndClient\n"
    "Include \"clients/*.conf\"\n";

// Replaces the content of an existing file but leaves its mode alone. Binary mode keeps line ends
// as given, and the temporary stream closes at the end of the statement, so the next step reads
// the full text.
void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Looks at a link itself, not at its target. The mask drops the file type and keeps the permission
// bits with the set-id and sticky bits, so results compare directly with values such as 0700.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The user's data, configuration and state folders all lie under "home", so removing that one
// folder resets a test to a user who has nothing, while the system's configuration under "etc"
// stays.
class SpeechDispatcherTest : public ::testing::Test {
 protected:
  SpeechDispatcherPaths paths() const {
    SpeechDispatcherPaths p;
    p.dataHome = root() / "home/.local/share";
    p.configFolder = root() / "home/.config/speech-dispatcher";
    p.systemConfig = root() / "etc/speechd.conf";
    p.runtimeFolder = root() / "run/speech-dispatcher";
    p.stateFolder = root() / "home/.local/share/quorrel/speech-dispatcher";
    return p;
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path userConfig() const { return paths().userConfig(); }

  // Declared first because sd_ takes its paths from it; runner_ also precedes sd_, which keeps a
  // reference to it.
  TempDir dir_;
  ScriptedProcessRunner runner_;
  SpeechDispatcher sd_{paths(), runner_, Logger("test", "SpeechDispatcher", std::make_shared<MemoryLogSink>())};
};

TEST(SpeechDispatcherNames, VoiceNamesTypesAndConfigurationValues) {
  EXPECT_EQ(sd::voiceName("Tovin (Neural)"), "Tovin");
  EXPECT_EQ(sd::voiceName("Plain"), "Plain");
  // A name that is nothing but a note stays whole, since cutting it would leave the voice without
  // a name.
  EXPECT_EQ(sd::voiceName("(Neural)"), "(Neural)");
  using G = sd::Gender;
  // The first three female voices take female1 to female3. The fourth, at index 6, gets nothing
  // because the types stop at three, and so does the voice without a gender.
  const G genders[] = {G::female, G::male, G::female, G::female, G::male, G::male, G::female, G::unspecified};
  EXPECT_EQ(sd::voiceTypes(genders),
            (std::vector<std::optional<std::string>>{"female1", "male1", "female2", "female3", "male2", "male3",
                                                     std::nullopt, std::nullopt}));
  EXPECT_EQ(sd::configValue(kSystemConfig, "DefaultModule"), std::nullopt);  // comment and client only
  // The first line differs in case, has quotes and ends in a carriage return, yet it counts as a
  // setting; the later one wins.
  EXPECT_EQ(sd::configValue(std::string(kSystemConfig) + "defaultmodule  \"x\"\r\nDefaultModule y\n", "DefaultModule"),
            "y");
  // A last line without a line feed still counts, and the value keeps its upper case.
  EXPECT_EQ(sd::configValue("DefaultVoiceType \"MALE2\"", "DefaultVoiceType"), "MALE2");
}

TEST_F(SpeechDispatcherTest, SetAndRestoreTheDefaultLeaveEveryOtherLineAsItWas) {
  // The appended line is the only active DefaultModule outside a client section. The commented one
  // and the one for emacs must survive every change.
  const std::string clientOwn = std::string(kSystemConfig) + "DefaultModule espeak-ng\n";
  struct Case {
    const char* name;
    std::optional<std::string> user;  // the user's configuration before
    std::string afterSet;             // the user's configuration after setting Dorrick
    std::optional<std::string> moduleBefore;
  };
  // The new lines go at the end when the user has none, and otherwise take the place of the old
  // ones, here ahead of "# end". A file without a final line feed still has none afterwards.
  const Case cases[] = {
      {"no user configuration: a copy of the system's", std::nullopt,
       std::string(kSystemConfig) + "DefaultModule quorrel\nDefaultVoiceType \"MALE2\"\n", std::nullopt},
      {"the user's own lines are replaced in place", clientOwn + "DefaultVoiceType \"female1\"\n# end\n",
       std::string(kSystemConfig) + "DefaultModule quorrel\nDefaultVoiceType \"MALE2\"\n# end\n", "espeak-ng"},
      {"no final line feed", std::string("LogDir \"default\""),
       "LogDir \"default\"\nDefaultModule quorrel\nDefaultVoiceType \"MALE2\"", std::nullopt},
  };
  for (const Case& c : cases) {
    // This also removes the record in the state folder, so no case inherits the lines replaced in
    // the one before.
    fs::remove_all(root() / "home");
    writeFile(paths().systemConfig, kSystemConfig);
    if (c.user) {
      writeFile(userConfig(), *c.user);
      // Set explicitly to 0644, and the folder to 0755, so that kept modes can be told from the
      // 0600 and 0700 of newly made ones, whatever the umask.
      fs::permissions(userConfig(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
      fs::permissions(paths().configFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    }

    // A first choice, then another: what was there first comes back.
    ASSERT_TRUE(sd_.setDefault("quorrel", "MALE1").ok()) << c.name;
    // The record must still hold the user's lines after this call. If it took MALE1 as the
    // original, the restore below would bring back quorrel instead of espeak-ng.
    const auto set = sd_.setDefault("quorrel", "MALE2");
    ASSERT_TRUE(set.ok()) << c.name;
    // An edit even for the user who began without a file, because the first call has already made
    // it.
    EXPECT_EQ(*set, ConfigChange::edited) << c.name;
    EXPECT_EQ(fileContents(userConfig()), c.afterSet) << c.name;
    // A user's file keeps its mode; one made from the system's is the user's alone.
    EXPECT_EQ(modeOf(userConfig()), c.user ? 0644u : 0600u) << c.name;
    EXPECT_EQ(modeOf(paths().configFolder), c.user ? 0755u : 0700u) << c.name;
    const auto configured = sd_.configuredDefault();
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->module, "quorrel");
    EXPECT_EQ(configured->voiceType, "MALE2");

    const auto restored = sd_.restoreDefault();
    ASSERT_TRUE(restored.ok()) << c.name;
    // A file the user had is edited back. The copy equals the system's again and is removed, which
    // takes a new server rather than a reload.
    EXPECT_EQ(*restored, c.user ? ConfigChange::edited : ConfigChange::madeOrRemoved) << c.name;
    EXPECT_EQ(fs::exists(userConfig()), c.user.has_value()) << c.name;
    if (c.user) {
      EXPECT_EQ(fileContents(userConfig()), *c.user) << c.name;
      EXPECT_EQ(modeOf(userConfig()), 0644u) << c.name;
    }
    // With the copy gone the system's file is read, and its only active DefaultModule belongs to a
    // client section, so no module is set.
    EXPECT_EQ(sd_.configuredDefault()->module, c.moduleBefore) << c.name;
    EXPECT_EQ(*sd_.restoreDefault(), ConfigChange::none) << c.name;  // nothing left to take back
  }
  // The first set made the file.
  fs::remove_all(root() / "home");
  EXPECT_EQ(*sd_.setDefault("quorrel", "MALE1"), ConfigChange::madeOrRemoved);
}

TEST_F(SpeechDispatcherTest, RestoreKeepsWhatTheUserChangedMeanwhile) {
  writeFile(paths().systemConfig, kSystemConfig);
  // The user edits the copy: it stays, without our lines.
  ASSERT_TRUE(sd_.setDefault("quorrel", "FEMALE1").ok());
  // The extra line makes the copy differ from the system's, so the restore may no longer remove
  // the file and has to take out just its own two lines.
  writeFile(userConfig(), fileContents(userConfig()) + "DefaultRate 20\n");
  ASSERT_TRUE(sd_.restoreDefault().ok());
  EXPECT_EQ(fileContents(userConfig()), std::string(kSystemConfig) + "DefaultRate 20\n");

  // The user picks another module: their line stays, ours of the voice goes.
  ASSERT_TRUE(sd_.setDefault("quorrel", "FEMALE1").ok());
  std::string text = fileContents(userConfig());
  // The 21 characters are exactly "DefaultModule quorrel". After this the module line no longer
  // holds what setDefault wrote, while the voice type line does, so the restore treats the two
  // differently.
  text.replace(text.find("DefaultModule quorrel"), 21, "DefaultModule espeak-ng");
  writeFile(userConfig(), text);
  ASSERT_TRUE(sd_.restoreDefault().ok());
  EXPECT_EQ(fileContents(userConfig()),
            std::string(kSystemConfig) + "DefaultRate 20\nDefaultModule espeak-ng\n");
}

// What stands at `path`: the bytes of a regular file, else its kind.
std::string standing(const fs::path& path) {
  struct stat st {};
  // lstat reports a link as a link, even one that leads nowhere.
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  // Only a regular file is opened: opening a FIFO to read would wait for a writer.
  if (S_ISREG(st.st_mode)) return fileContents(path);
  if (S_ISLNK(st.st_mode)) return "a link to " + fs::read_symlink(path).string();
  return S_ISDIR(st.st_mode) ? "a folder" : "another kind of file";
}

// The record of the lines setDefault replaced holds the only copy of the
// user's own. One that is there but cannot be read fails both changes with
// the reason, whether the user has a configuration or not, and neither the
// configuration nor the record changes; once it reads again, the user's
// lines come back.
TEST_F(SpeechDispatcherTest, AnUnreadableRecordFailsBothChangesAndIsKept) {
  const fs::path record = paths().stateFolder / "default.plist";
  // Both lines exist beforehand, so the record has an Original for each, which the cases below can
  // spoil.
  const std::string userLines = "DefaultModule espeak-ng\nDefaultVoiceType \"FEMALE1\"\n";
  // `record` with the text `from` replaced by `to`.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = fileContents(record);
    const size_t at = text.find(from);
    // Without this check, a text that is not found would leave the record good and the case would
    // test nothing.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    writeFile(record, text);
  };
  const auto replaced = [&](const std::function<void()>& make) {
    // A folder, FIFO or link cannot be created under a name that is already taken.
    fs::remove(record);
    make();
  };
  struct Case {
    const char* name;
    // Runs after setDefault has written a good record, so the edits start from real content.
    std::function<void()> spoil;
    std::string reason;
  };
  // The user has a configuration, so the record says false for having made it, which is the flag
  // one case replaces. The size limit is 1 << 20, or 1048576 bytes, and the last case is one byte
  // over it.
  const Case cases[] = {
      {"a value the reader refuses",
       [&] { edited("<dict>", "<dict>\n\t<key>Extra</key>\n\t<integer>010x</integer>"); },
       "an integer is not a whole number in decimal or hexadecimal"},
      {"no property list", [&] { writeFile(record, "DefaultModule espeak-ng\n"); }, "not a property list"},
      {"an empty file", [&] { writeFile(record, ""); }, "not a property list"},
      {"an array", [&] { writeFile(record, *toXmlPropertyList(PropertyValue::Array{"Lines"})); },
       "not a dictionary"},
      {"a line without what was written", [&] { edited("<key>Written</key>", "<key>Writ</key>"); },
       "the line DefaultModule has no Written string"},
      {"an original that is no string",
       [&] { edited("<string>DefaultModule espeak-ng</string>", "<integer>7</integer>"); },
       "the line DefaultModule has an Original that is not a string"},
      {"no lines", [&] { edited("<key>Lines</key>", "<key>Lanes</key>"); }, "no Lines dictionary"},
      {"a line of another key", [&] { edited("<key>DefaultModule</key>", "<key>LogDir</key>"); },
       "the line LogDir is not one that setDefault writes"},
      {"a flag that is no boolean", [&] { edited("<false/>", "<string>no</string>"); },
       "no MadeUserConfig that is true or false"},
      {"a folder", [&] { replaced([&] { fs::create_directory(record); }); }, "Is a directory"},
      {"a FIFO", [&] { replaced([&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }); },
       "not a regular file"},
      {"a link", [&] { replaced([&] { fs::create_symlink(root() / "elsewhere.plist", record); }); },
       "a symbolic link, which is not followed"},
      {"larger than a configuration", [&] { writeFile(record, std::string((1 << 20) + 1, ' ')); },
       "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "home");
    writeFile(paths().systemConfig, kSystemConfig);
    writeFile(userConfig(), userLines);
    ASSERT_TRUE(sd_.setDefault("quorrel", "MALE1").ok());
    const std::string set = fileContents(userConfig());
    const std::string good = fileContents(record);
    // The link case points here. Its target is a good record, so only the refusal to follow a link
    // can make that case fail.
    writeFile(root() / "elsewhere.plist", good);
    c.spoil();
    // Taken after the spoiling, so the later comparisons show that neither change repaired,
    // replaced or removed the record.
    const std::string spoilt = standing(record);
    const std::string expected = "could not read " + record.string() + ": " + c.reason;

    const auto restored = sd_.restoreDefault();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), expected);
    // Asks for a voice type other than the one in place, so a change that went through would show
    // in the file.
    const auto setAgain = sd_.setDefault("quorrel", "FEMALE2");
    ASSERT_FALSE(setAgain.ok());
    EXPECT_EQ(setAgain.error(), expected);
    EXPECT_EQ(fileContents(userConfig()), set);
    EXPECT_EQ(standing(record), spoilt);
    // Without a configuration of the user's, nothing is made either.
    fs::remove(userConfig());
    // Normally the first call would copy the system's file and the second would drop the record,
    // as the user has no configuration left; the unreadable record has to stop both. The braces
    // run the calls from left to right, before any check.
    for (const auto& result : {sd_.setDefault("quorrel", "FEMALE2"), sd_.restoreDefault()}) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), expected);
    }
    EXPECT_FALSE(fs::exists(userConfig()));
    EXPECT_EQ(standing(record), spoilt);

    writeFile(userConfig(), set);
    // Whatever stands there goes first: writing straight to the path would go through the link,
    // wait on the FIFO or fail on the folder.
    fs::remove_all(record);
    writeFile(record, good);
    ASSERT_TRUE(sd_.restoreDefault().ok());
    EXPECT_EQ(fileContents(userConfig()), userLines);
  }
}

TEST_F(SpeechDispatcherTest, WritesNothingWithoutAnyConfiguration) {
  // No speech-dispatcher: a user file alone would hide a system one installed later.
  const auto set = sd_.setDefault("quorrel", "MALE1");
  ASSERT_TRUE(set.ok());
  // Having nothing to change counts as success, so a caller has to look at the kind of change to
  // know whether anything was written.
  EXPECT_EQ(*set, ConfigChange::none);
  EXPECT_FALSE(fs::exists(userConfig()));
  EXPECT_FALSE(sd_.configuredDefault().has_value());
}

TEST_F(SpeechDispatcherTest, ChangesWaitForTheLockOtherProcessesHold) {
  writeFile(paths().systemConfig, kSystemConfig);
  // The dispatcher has not run yet, so the state folder that holds the lock file must be made
  // here.
  fs::create_directories(paths().stateFolder);
  // flock locks of two descriptors conflict as those of two processes do.
  const int held = ::open((paths().stateFolder / ".speechd.conf.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> done = false;
  std::thread setter([&] {
    EXPECT_TRUE(sd_.setDefault("quorrel", "MALE1").ok());
    done = true;
  });
  // Gives the setter time to reach the lock. A thread that starts late makes the checks below
  // prove less, but cannot make them fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(userConfig()));
  ::close(held);
  // Closing the only descriptor of that open file released the lock. Joining before the close
  // would wait forever, as the setter would never get it.
  setter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(fs::exists(userConfig()));
}

TEST_F(SpeechDispatcherTest, AddsAModuleLineOnlyWhereTheConfigurationListsModules) {
  writeFile(paths().systemConfig, kSystemConfig);
  EXPECT_EQ(*sd_.listModule("quorrel", "sd_quorrel"), ConfigChange::none);  // modules are found by name
  EXPECT_FALSE(fs::exists(userConfig()));

  // A single AddModule line makes the server load listed modules only, so from here on the module
  // needs a line of its own.
  writeFile(paths().systemConfig, std::string("AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"\n") +
                                      kSystemConfig);
  // The system's file is never edited: the line goes into a new copy for the user, hence a file
  // made rather than edited.
  EXPECT_EQ(*sd_.listModule("quorrel", "sd_quorrel"), ConfigChange::madeOrRemoved);
  // The new line stands directly below the existing AddModule line, not at the end of the file.
  EXPECT_EQ(fileContents(userConfig()),
            std::string("AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"\nAddModule \"quorrel\" "
                        "\"sd_quorrel\"\n") +
                kSystemConfig);
  // The user's copy is now the one being read, and it already has the line, so a second call adds
  // no duplicate.
  EXPECT_EQ(*sd_.listModule("quorrel", "sd_quorrel"), ConfigChange::none);
}

// Nothing of ours goes into the user's speech-dispatcher folder unless the
// configuration changes: the lock is in our own folder, and a folder the
// configuration did not need is not made.
TEST_F(SpeechDispatcherTest, LeavesTheUsersFolderAloneWhenNothingChanges) {
  writeFile(paths().systemConfig, kSystemConfig);
  // No AddModule line here and no record for the restore below, so neither call has a reason to
  // make the user's folder.
  EXPECT_EQ(*sd_.listModule("quorrel", "sd_quorrel"), ConfigChange::none);
  EXPECT_EQ(*sd_.restoreDefault(), ConfigChange::none);
  EXPECT_FALSE(fs::exists(paths().configFolder));

  fs::create_directories(paths().configFolder);
  writeFile(userConfig(), "LogDir \"default\"\n");
  EXPECT_EQ(*sd_.listModule("quorrel", "sd_quorrel"), ConfigChange::none);
  ASSERT_TRUE(sd_.setDefault("quorrel", "MALE1").ok());
  ASSERT_TRUE(sd_.restoreDefault().ok());
  // A lock file or a leftover temporary file would show up as a second name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths().configFolder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"speechd.conf"});
  EXPECT_TRUE(fs::exists(paths().stateFolder / ".speechd.conf.lock"));
  EXPECT_EQ(modeOf(paths().stateFolder), 0700u);
}

// A user's speechd.conf that is a link is not followed, and the message
// says so.
TEST_F(SpeechDispatcherTest, SaysThatALinkedConfigurationIsNotFollowed) {
  writeFile(paths().systemConfig, kSystemConfig);
  writeFile(root() / "dotfiles/speechd.conf", "DefaultModule espeak-ng\n");
  fs::create_directories(paths().configFolder);
  fs::create_symlink(root() / "dotfiles/speechd.conf", userConfig());
  // Neither the system's file nor the link's target has AddModule lines, yet listModule must
  // refuse the link too instead of answering that nothing is needed.
  for (const auto& result : {sd_.setDefault("quorrel", "MALE1"), sd_.listModule("quorrel", "sd_quorrel")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), userConfig().string() +
                                  " is a symbolic link, which is not followed: put the file itself in its place");
  }
  EXPECT_EQ(fileContents(root() / "dotfiles/speechd.conf"), "DefaultModule espeak-ng\n");
}

TEST_F(SpeechDispatcherTest, PlacesTheModuleLinkAndFollowsNoPlantedLink) {
  const fs::path program = root() / "prefix/lib/quorrel/speech-dispatcher/sd_quorrel";
  const fs::path link = paths().moduleFolder() / "sd_quorrel";
  auto placed = sd_.placeModule("quorrel", program);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_TRUE(*placed);
  EXPECT_EQ(fs::read_symlink(link), program);
  // The data folder has to exist as well, because the system resolves the ".." in the module path
  // through it.
  for (const char* folder : {"home/.local/share", "home/.local/libexec", "home/.local/libexec/speech-dispatcher-modules"}) {
    EXPECT_EQ(modeOf(root() / folder), 0700u) << folder;
  }
  EXPECT_FALSE(*sd_.placeModule("quorrel", program));  // already there
  // A link to another program is replaced, so a moved install prefix takes effect by placing the
  // module again.
  ASSERT_TRUE(sd_.placeModule("quorrel", root() / "other/sd_quorrel").ok());
  EXPECT_EQ(fs::read_symlink(link), root() / "other/sd_quorrel");

  // A link where the user's folder should be is refused, its target untouched.
  fs::remove_all(root() / "home/.local/libexec");
  // The target is an ordinary folder, so the refusal can only be about the link.
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / "home/.local/libexec");
  placed = sd_.placeModule("quorrel", program);
  ASSERT_FALSE(placed.ok());
  EXPECT_NE(placed.error().find("is a link or not a folder"), std::string::npos) << placed.error();
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));

  // So is a folder others may write.
  fs::remove(root() / "home/.local/libexec");
  fs::create_directories(root() / "home/.local/libexec");
  // Mode 0777 on a folder the user owns: being writable by others is enough for a refusal.
  fs::permissions(root() / "home/.local/libexec", fs::perms::all);
  placed = sd_.placeModule("quorrel", program);
  ASSERT_FALSE(placed.ok());
  EXPECT_NE(placed.error().find("others may write"), std::string::npos) << placed.error();
}

TEST_F(SpeechDispatcherTest, FindsNoServerUnlessASpeechDispatcherHoldsItsPidFile) {
  const fs::path pidFile = paths().runtimeFolder / "pid/speech-dispatcher.pid";
  EXPECT_FALSE(sd_.runningServer().has_value());  // no pid file
  // The number in the file is this test's own process, which is alive but holds no lock, so the
  // number alone must not count as a server.
  writeFile(pidFile, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(sd_.runningServer().has_value());  // a stale one, naming a live process

  // A process that is no speech-dispatcher holds the lock: never signalled.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The lock needs a second process: fcntl locks belong to a process, and F_GETLK does not report
  // those of the process that asks.
  if (child == 0) {
    const int fd = ::open(pidFile.c_str(), O_RDWR);
    // The zero start and length make the lock cover the whole file, however long it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // _exit ends the child without running the test framework's cleanup, which it copied from the
    // parent.
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // At most 200 rounds of 10 ms, about 2 seconds, so a child that failed to take the lock cannot
  // hang the test.
  for (int i = 0; i < 200; ++i) {  // until the child holds the lock
    struct flock probe {};
    // Asks whether a write lock could be placed. The type comes back as F_UNLCK when nothing is in
    // the way, and otherwise describes the lock that is.
    probe.l_type = F_WRLCK;
    const int fd = ::open(pidFile.c_str(), O_RDONLY);
    ::fcntl(fd, F_GETLK, &probe);
    ::close(fd);
    if (probe.l_type != F_UNLCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The lock is held now, but by a copy of this test program, so the holder's identity has to be
  // checked as well as the lock.
  EXPECT_FALSE(sd_.runningServer().has_value());
  EXPECT_FALSE(sd_.reload());
  EXPECT_FALSE(sd_.endServer());
  EXPECT_FALSE(sd_.listVoices("quorrel").has_value());
  EXPECT_TRUE(runner_.calls().empty());  // spd-say is asked only where a server runs
  int status = 0;
  // With WNOHANG, 0 means the child is still running. It has no handlers, so a SIGHUP from reload
  // or a SIGTERM from endServer would have ended it.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still there: no signal reached it
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace platform
