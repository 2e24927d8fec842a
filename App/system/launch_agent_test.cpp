/*
 * Checks the text of the alerts agent's unit, the files that enable it and the commands that
 * restart its monitor. The text is compared with a literal copy and, where systemd-analyze is
 * installed, passed to the service manager's own check. The controller tests work on real files
 * below the fixture's agents folder, while commands and sleeps are answered and logged by the
 * fixture. Since takeLog() also empties the log, each comparison covers just the steps since the
 * one before.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "App/system/testing/controller_fixture.h"
#include "platform/paths.h"
#include "platform/testing/run_program.h"

namespace quorrel {
namespace {

using testing::ControllerFixture;
using testing::Strings;
using platform::testing::fileContents;
namespace fs = std::filesystem;

// The unit around its command line. A monitor that ends unsuccessfully,
// also one a signal kills, is started again 10 s later, and again for as
// long as it keeps failing: no start limit leaves it down for good.
std::string unitWith(const std::string& execStart) {
  // Spelled out instead of built from the constants of the code under test, so that a changed
  // restart delay, slice or target fails here.
  return "[Unit]\n"
         "Description=com.tanwhisk.quorrel.alerts\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + execStart + "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "Slice=app.slice\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The three outcomes are the path as executable, the path as an argument of env, and no unit at
// all. In the second, tab, 0xFF and newline become \x09, \xff and \x0a, while the single quote,
// which also rules a path out as an executable, passes unchanged.
TEST(AlertsLaunchAgentUnit, NamesTheExecutableAsTheServiceManagerReadsIt) {
  // A path the manager takes as an executable is one, quoted, with "%"
  // doubled; "$" is taken as it stands there.
  EXPECT_EQ(alertsLaunchAgentUnit("/opt/Tom & Jerry/<bin>/100% $HOME/a=b/Quorrel"),
            unitWith("\"/opt/Tom & Jerry/<bin>/100%% $HOME/a=b/Quorrel\" \"--monitor-alerts\""));
  // Any other path is an argument of env: escaped, "%" and "$" doubled.
  EXPECT_EQ(alertsLaunchAgentUnit("/opt/\"q\\uorrel\"\t'100% $HOME'/\xff\n/Quorrel"),
            unitWith("/usr/bin/env "
                     "\"/opt/\\\"q\\\\uorrel\\\"\\x09'100%% $$HOME'/\\xff\\x0a/Quorrel\" "
                     "\"--monitor-alerts\""));
  // env would take a path with "=" for a variable.
  EXPECT_EQ(alertsLaunchAgentUnit("/opt/a=b/\"/Quorrel"), std::nullopt);
}

// The units of a table of install folders pass the service manager's own
// check; where the path is the unit's executable, the check also finds the
// program there, so the manager reads the path as it was meant.
TEST(AlertsLaunchAgentUnit, TheServiceManagerAcceptsTheUnitForEveryFolderItCanName) {
  constexpr char kAnalyze[] = "/usr/bin/systemd-analyze";
  if (!platform::isExecutableFile(kAnalyze)) GTEST_SKIP() << "no " << kAnalyze;
  // The names cover specifiers, variables, quoting, control characters and bytes that are not
  // UTF-8. The last is U+0085, a control character of two bytes: neither byte counts as a control
  // character in the unit code, so the path is used directly. A name with both "=" and a quote has
  // no place here, as it gets no unit.
  const char* const folders[] = {
      "plain",     "with space", "Tom & Jerry",  "<bin>",        "100%",      "%h%%",
      "$HOME",     "$$",         "${X}",         "a=b",          "semi;colon", "quote\"d",
      "it's",      "back\\slash", "tab\there",    "line\nbreak",  "bad\xff\xfe", "caf\xc3\xa9",
      "\xc2\x85",
  };
  platform::testing::TempDir dir;
  const fs::path units = dir.path() / "units";
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(units);
  fs::create_directories(runtime);
  // A user's runtime folder is expected to be accessible to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::string> argv = {kAnalyze, "verify", "--user", "--man=no"};
  for (size_t i = 0; i < std::size(folders); ++i) {
    const fs::path program = dir.path() / folders[i] / "bin" / "Quorrel";
    fs::create_directories(program.parent_path());
    // The check looks for the program on disk and wants it executable, so each folder gets a small
    // script.
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::optional<std::string> unit = alertsLaunchAgentUnit(program.string());
    ASSERT_TRUE(unit) << folders[i];
    // The units are numbered because many of the folder names could not serve as unit names.
    const fs::path file = units / std::string("case").append(std::to_string(i)).append(".service");
    std::ofstream(file) << *unit;
    argv.push_back(file.string());
  }
  const platform::testing::ProgramRun checked = platform::testing::runProgram(
      argv, platform::testing::environmentWith({"XDG_RUNTIME_DIR=" + runtime.string(),
                                                "HOME=" + dir.path().string()},
                                               {"XDG_", "HOME=", "SYSTEMD_"}));
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // A warning can leave the status at 0, so the output has to be empty as well.
  EXPECT_EQ(checked.out + checked.err, "");
}

class LaunchAgentTest : public ::testing::Test {
 protected:
  SystemVoiceController& c() { return f.controller(); }
  fs::path wantsLink(const std::string& label) {
    return f.agentsFolder() / "default.target.wants" / (label + ".service");
  }
  // Lays out an installed agent as the controller does, a unit and a relative link to it. The
  // content "old" differs from any real unit.
  void makeAgentFiles(const std::string& label) {
    fs::create_directories(wantsLink(label).parent_path());
    std::ofstream(f.agentsFolder() / (label + ".service")) << "old";
    fs::create_symlink("../" + label + ".service", wantsLink(label));
  }

  ControllerFixture f;
  // Each sync begins with these two steps, whether it enables or disables. The bracket in the
  // pattern matches the plain letter V, so a command line that holds the pattern itself is not
  // matched.
  const Strings formerAgentSteps{
      "run /bin/launchctl bootout gui/1000/com.tanwhisk.velmoran.alerts",
      "run /usr/bin/pkill -f [V]elmoran --monitor-alerts"};
};

TEST_F(LaunchAgentTest, EnablingWritesTheUnitForThisExecutableAndRemovesTheFormerAgent) {
  makeAgentFiles("com.tanwhisk.velmoran.alerts");
  EXPECT_TRUE(c().syncAlertsLaunchAgentPlist(true));
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_EQ(fileContents(c().alertsLaunchAgentPath()),
            alertsLaunchAgentUnit(f.executable().string()));
  EXPECT_EQ(c().alertsLaunchAgentPath(), f.agentsFolder() / "com.tanwhisk.quorrel.alerts.service");
  // The target is relative to the folder of the link, so ".." leads from default.target.wants back
  // to the unit.
  EXPECT_EQ(fs::read_symlink(wantsLink("com.tanwhisk.quorrel.alerts")),
            "../com.tanwhisk.quorrel.alerts.service");
  EXPECT_FALSE(fs::exists(f.agentsFolder() / "com.tanwhisk.velmoran.alerts.service"));
  // The link itself has to be tested: exists() follows it and would report false for a link left
  // dangling after its unit was removed.
  EXPECT_FALSE(fs::is_symlink(wantsLink("com.tanwhisk.velmoran.alerts")));
  for (const platform::ProcessCall& call : f.runner.calls()) {
    EXPECT_EQ(call.timeout, platform::seconds(5));
  }

  // Again: the file is replaced and the former agent's steps run again.
  std::ofstream(c().alertsLaunchAgentPath()) << "stale";
  // The link is already there this time and is kept; creating it again would fail because the name
  // is taken.
  EXPECT_TRUE(c().syncAlertsLaunchAgentPlist(true));
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_EQ(fileContents(c().alertsLaunchAgentPath()),
            alertsLaunchAgentUnit(f.executable().string()));
}

TEST_F(LaunchAgentTest, DisablingRemovesTheAgentAndIsQuietWithoutOne) {
  // Files that are absent count as removed, and disabling must not create the agents folder on the
  // way.
  EXPECT_TRUE(c().syncAlertsLaunchAgentPlist(false));
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_FALSE(fs::exists(f.agentsFolder()));

  makeAgentFiles("com.tanwhisk.quorrel.alerts");
  EXPECT_TRUE(c().syncAlertsLaunchAgentPlist(false));
  EXPECT_FALSE(fs::exists(c().alertsLaunchAgentPath()));
  EXPECT_FALSE(fs::is_symlink(wantsLink("com.tanwhisk.quorrel.alerts")));
}

TEST_F(LaunchAgentTest, TheCommandLineRestartsTheAgentKickstartingOnlyAfterAFailedBootstrap) {
  const std::string bootstrap =
      "/bin/launchctl bootstrap gui/1000 " + c().alertsLaunchAgentPath().string();
  const std::string kickstart = "/bin/launchctl kickstart -k gui/1000/com.tanwhisk.quorrel.alerts";
  // A bootstrap that succeeds ends the sequence; status 5 stands for a failed one and adds the
  // kickstart.
  for (const int32_t status : {0, 5}) {
    f.tools[bootstrap] = {status, ""};
    f.log->clear();
    EXPECT_TRUE(c().ensureAlertsMonitorRunning(true, true));
    Strings expected = formerAgentSteps;
    // The old monitor is unloaded and killed before the pause, and the new one is loaded after it.
    // The file is already up to date by then, because the sync comes first.
    expected.insert(expected.end(),
                    {"run /bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts",
                     "run /usr/bin/pkill -f [Q]uorrel --monitor-alerts", "sleep 0.15",
                     "run " + bootstrap});
    if (status != 0) expected.push_back("run " + kickstart);
    EXPECT_EQ(f.takeLog(), expected) << status;
    EXPECT_TRUE(fs::exists(c().alertsLaunchAgentPath()));
  }

  // Disabling from the command line still stops the running monitor, but returns after the pause
  // without a bootstrap.
  EXPECT_TRUE(c().ensureAlertsMonitorRunning(false, true));
  Strings expected = formerAgentSteps;
  expected.insert(expected.end(), {"run /bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts",
                                   "run /usr/bin/pkill -f [Q]uorrel --monitor-alerts", "sleep 0.15"});
  EXPECT_EQ(f.takeLog(), expected);
  EXPECT_FALSE(fs::exists(c().alertsLaunchAgentPath()));

  // Outside the command line only the file changes.
  EXPECT_TRUE(c().ensureAlertsMonitorRunning(true, false));
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_TRUE(fs::exists(c().alertsLaunchAgentPath()));
}

TEST_F(LaunchAgentTest, TheAgentRunsThisExecutableWhenTheUsualOneIsAbsent) {
  // Holds where no executable exists at the usual place under /Applications, since that path would
  // be preferred. The comparisons with f.executable() in the tests above rest on the same
  // condition.
  EXPECT_EQ(c().alertsMonitorExecutablePath(), f.executable().string());
}

TEST_F(LaunchAgentTest, TheAgentsFilesAreTheUsersAlone) {
  ASSERT_TRUE(c().syncAlertsLaunchAgentPlist(true));
  const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions(); };
  // Neither folder exists before the sync, so both modes are those it creates them with: 0700 for
  // the folders and 0600 for the unit.
  EXPECT_EQ(modeOf(f.agentsFolder()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(f.agentsFolder() / "default.target.wants"), fs::perms::owner_all);
  EXPECT_EQ(modeOf(c().alertsLaunchAgentPath()),
            fs::perms::owner_read | fs::perms::owner_write);
}

// What cannot be written is returned, naming the file and the reason; the
// command line then neither stops nor starts the agent.
TEST_F(LaunchAgentTest, AFailedWriteOrRemovalIsReturned) {
  fs::create_directories(c().alertsLaunchAgentPath());  // a folder where the unit belongs
  const platform::SaveResult written = c().ensureAlertsMonitorRunning(true, true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "could not save " + c().alertsLaunchAgentPath().string() + ": Is a directory");
  // The error returns before the current agent's bootout, so a monitor that is already running
  // keeps running.
  EXPECT_EQ(f.takeLog(), formerAgentSteps);

  // The failed write came before the link was made, and a missing link is no error, so the failure
  // reported is the unit's: a folder cannot be removed as a file.
  const platform::SaveResult removed = c().ensureAlertsMonitorRunning(false, true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().action, "remove");
  EXPECT_EQ(removed.error().path, c().alertsLaunchAgentPath());
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
}

TEST(LaunchAgentPaths, AnInstallationKeepsItsAgentInTheUsersUnitFolder) {
  platform::UserDirs dirs;
  dirs.config = "/home/u/.config";
  const auto paths =
      SystemVoiceController::Paths::forInstall("/opt/q", dirs, fs::path("/tmp/renamed"));
  EXPECT_EQ(paths.appBundle, "/opt/q");
  EXPECT_EQ(paths.extensionBundle, "/opt/q/lib/quorrel/QuorrelSpeechProvider");
  EXPECT_EQ(paths.executable, fs::path("/tmp/renamed"));
  EXPECT_EQ(paths.launchAgentsFolder, "/home/u/.config/systemd/user");
  EXPECT_EQ(paths.uid, getuid());
  // Without a configuration folder the path stays empty. The sync then stops after the former
  // agent's commands and reports success, since it works with files only below an absolute folder.
  EXPECT_EQ(SystemVoiceController::Paths::forInstall("/opt/q", {}, std::nullopt).launchAgentsFolder,
            fs::path());
}

}  // namespace
}  // namespace quorrel
