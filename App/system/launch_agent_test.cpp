#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "App/system/controller_test_fixture.h"

namespace quorrel {
namespace {

using testing::ControllerFixture;
using testing::Strings;
using platform::testing::fileContents;
namespace fs = std::filesystem;

TEST(AlertsLaunchAgentUnit, QuotesTheExecutableForTheServiceManager) {
  EXPECT_EQ(alertsLaunchAgentUnit("/opt/Tom & Jerry/<bin>/100% $HOME \"q\\uorrel\"\t/Quorrel"),
            "[Unit]\n"
            "Description=com.tanwhisk.quorrel.alerts\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/Tom & Jerry/<bin>/100%% $$HOME \\\"q\\\\uorrel\\\"\\x09/Quorrel\" "
            "\"--monitor-alerts\"\n"
            "Restart=on-failure\n"
            "Slice=app.slice\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

class LaunchAgentTest : public ::testing::Test {
 protected:
  SystemVoiceController& c() { return f.controller(); }
  fs::path wantsLink(const std::string& label) {
    return f.agentsFolder() / "default.target.wants" / (label + ".service");
  }
  void makeAgentFiles(const std::string& label) {
    fs::create_directories(wantsLink(label).parent_path());
    std::ofstream(f.agentsFolder() / (label + ".service")) << "old";
    fs::create_symlink("../" + label + ".service", wantsLink(label));
  }

  ControllerFixture f;
  const Strings formerAgentSteps{
      "run /bin/launchctl bootout gui/1000/com.tanwhisk.velmoran.alerts",
      "run /usr/bin/pkill -f [V]elmoran --monitor-alerts"};
};

TEST_F(LaunchAgentTest, EnablingWritesTheUnitForThisExecutableAndRemovesTheFormerAgent) {
  makeAgentFiles("com.tanwhisk.velmoran.alerts");
  c().syncAlertsLaunchAgentPlist(true);
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_EQ(fileContents(c().alertsLaunchAgentPath()),
            alertsLaunchAgentUnit(f.executable().string()));
  EXPECT_EQ(c().alertsLaunchAgentPath(), f.agentsFolder() / "com.tanwhisk.quorrel.alerts.service");
  EXPECT_EQ(fs::read_symlink(wantsLink("com.tanwhisk.quorrel.alerts")),
            "../com.tanwhisk.quorrel.alerts.service");
  EXPECT_FALSE(fs::exists(f.agentsFolder() / "com.tanwhisk.velmoran.alerts.service"));
  EXPECT_FALSE(fs::is_symlink(wantsLink("com.tanwhisk.velmoran.alerts")));
  for (const platform::ProcessCall& call : f.runner.calls()) {
    EXPECT_EQ(call.timeout, platform::seconds(5));
  }

  // Again: the file is replaced and the former agent's steps run again.
  std::ofstream(c().alertsLaunchAgentPath()) << "stale";
  c().syncAlertsLaunchAgentPlist(true);
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_EQ(fileContents(c().alertsLaunchAgentPath()),
            alertsLaunchAgentUnit(f.executable().string()));
}

TEST_F(LaunchAgentTest, DisablingRemovesTheAgentAndIsQuietWithoutOne) {
  c().syncAlertsLaunchAgentPlist(false);
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_FALSE(fs::exists(f.agentsFolder()));

  makeAgentFiles("com.tanwhisk.quorrel.alerts");
  c().syncAlertsLaunchAgentPlist(false);
  EXPECT_FALSE(fs::exists(c().alertsLaunchAgentPath()));
  EXPECT_FALSE(fs::is_symlink(wantsLink("com.tanwhisk.quorrel.alerts")));
}

TEST_F(LaunchAgentTest, TheCommandLineRestartsTheAgentKickstartingOnlyAfterAFailedBootstrap) {
  const std::string bootstrap =
      "/bin/launchctl bootstrap gui/1000 " + c().alertsLaunchAgentPath().string();
  const std::string kickstart = "/bin/launchctl kickstart -k gui/1000/com.tanwhisk.quorrel.alerts";
  for (const int32_t status : {0, 5}) {
    f.tools[bootstrap] = {status, ""};
    f.log->clear();
    c().ensureAlertsMonitorRunning(true, true);
    Strings expected = formerAgentSteps;
    expected.insert(expected.end(),
                    {"run /bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts",
                     "run /usr/bin/pkill -f [Q]uorrel --monitor-alerts", "sleep 0.15",
                     "run " + bootstrap});
    if (status != 0) expected.push_back("run " + kickstart);
    EXPECT_EQ(f.takeLog(), expected) << status;
    EXPECT_TRUE(fs::exists(c().alertsLaunchAgentPath()));
  }

  c().ensureAlertsMonitorRunning(false, true);
  Strings expected = formerAgentSteps;
  expected.insert(expected.end(), {"run /bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts",
                                   "run /usr/bin/pkill -f [Q]uorrel --monitor-alerts", "sleep 0.15"});
  EXPECT_EQ(f.takeLog(), expected);
  EXPECT_FALSE(fs::exists(c().alertsLaunchAgentPath()));

  // Outside the command line only the file changes.
  c().ensureAlertsMonitorRunning(true, false);
  EXPECT_EQ(f.takeLog(), formerAgentSteps);
  EXPECT_TRUE(fs::exists(c().alertsLaunchAgentPath()));
}

TEST_F(LaunchAgentTest, TheAgentRunsThisExecutableWhenTheUsualOneIsAbsent) {
  EXPECT_EQ(c().alertsMonitorExecutablePath(), f.executable().string());
}

TEST(LaunchAgentPaths, AnInstallationKeepsItsAgentInTheUsersUnitFolder) {
  platform::UserDirs dirs;
  dirs.config = "/home/u/.config";
  const auto paths = SystemVoiceController::Paths::forInstall("/opt/q", dirs);
  EXPECT_EQ(paths.appBundle, "/opt/q");
  EXPECT_EQ(paths.extensionBundle, "/opt/q/lib/quorrel/QuorrelSpeechProvider");
  EXPECT_EQ(paths.executable, fs::path("/opt/q/bin/Quorrel"));
  EXPECT_EQ(paths.launchAgentsFolder, "/home/u/.config/systemd/user");
  EXPECT_EQ(paths.uid, getuid());
  EXPECT_EQ(SystemVoiceController::Paths::forInstall("/opt/q", {}).launchAgentsFolder, fs::path());
}

}  // namespace
}  // namespace quorrel
