// The alerts launch agent: a user unit of the service manager that runs the
// application in its background mode while the system's spoken alerts are
// on. The agent's file is the unit file together with its link in
// "default.target.wants", so that, as with a launch agent, the file alone
// makes the agent start at the next login.
#include <system_error>

#include "App/system/speech_settings_names.h"
#include "App/system/system_voice_controller.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace quorrel {
namespace fs = std::filesystem;

namespace {

using namespace speech_settings;

constexpr char kAgentLabel[] = "com.tanwhisk.quorrel.alerts";
constexpr char kFormerAgentLabel[] = "com.tanwhisk.velmoran.alerts";
constexpr char kAgentPattern[] = "[Q]uorrel --monitor-alerts";
constexpr char kFormerAgentPattern[] = "[V]elmoran --monitor-alerts";
constexpr char kPreferredExecutable[] = "/Applications/Quorrel.app/Contents/MacOS/Quorrel";
constexpr char kWantedBy[] = "default.target";
constexpr double kRestartPause = 0.15;

std::string unitName(const std::string& label) { return label + ".service"; }

// One argument of a unit's command line: double-quoted, with the characters
// that the service manager would otherwise interpret escaped.
std::string unitArgument(const std::string& arg) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : arg) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '%' || c == '$') {
      out += ch;  // "%%" and "$$" stand for the character itself
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void removeAgentFiles(const fs::path& folder, const std::string& label) {
  std::error_code ec;
  fs::remove(folder / (std::string(kWantedBy) + ".wants") / unitName(label), ec);
  fs::remove(folder / unitName(label), ec);
}

}  // namespace

std::string alertsLaunchAgentUnit(const std::string& executable) {
  // Restart=on-failure restarts the monitor when it ends unsuccessfully;
  // app.slice is where interactive programs of the session run; the output
  // goes to the journal.
  return std::string("[Unit]\n") +
         "Description=" + kAgentLabel + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + unitArgument(executable) + " " + unitArgument("--monitor-alerts") + "\n"
         "Restart=on-failure\n"
         "Slice=app.slice\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + kWantedBy + "\n";
}

fs::path SystemVoiceController::alertsLaunchAgentPath() const {
  return paths_.launchAgentsFolder / unitName(kAgentLabel);
}

std::string SystemVoiceController::domainTarget() const {
  return "gui/" + std::to_string(paths_.uid);
}

std::string SystemVoiceController::serviceTarget(const std::string& label) const {
  return domainTarget() + "/" + label;
}

std::string SystemVoiceController::alertsMonitorExecutablePath() {
  if (platform::isExecutableFile(kPreferredExecutable)) return kPreferredExecutable;
  if (paths_.executable) return paths_.executable->string();
  return kPreferredExecutable;
}

void SystemVoiceController::syncAlertsLaunchAgentPlist(bool enabled) {
  const fs::path& folder = paths_.launchAgentsFolder;
  const bool hasFolder = folder.is_absolute();
  runProcess(kLaunchctl, {"bootout", serviceTarget(kFormerAgentLabel)}, kLaunchToolTimeout);
  if (hasFolder) removeAgentFiles(folder, kFormerAgentLabel);
  runProcess(kPkill, {"-f", kFormerAgentPattern}, kLaunchToolTimeout);
  if (!hasFolder) return;
  if (!enabled) {
    removeAgentFiles(folder, kAgentLabel);
    return;
  }
  const std::string unit = alertsLaunchAgentUnit(alertsMonitorExecutablePath());
  const fs::path wants = folder / (std::string(kWantedBy) + ".wants");
  std::error_code ec;
  fs::create_directories(wants, ec);
  if (!platform::writeFileAtomically(alertsLaunchAgentPath(), unit)) return;
  const fs::path link = wants / unitName(kAgentLabel);
  if (!fs::is_symlink(fs::symlink_status(link, ec))) {
    fs::create_symlink(fs::path("..") / unitName(kAgentLabel), link, ec);
  }
}

void SystemVoiceController::ensureAlertsMonitorRunning(bool enabled, bool calledFromCLI) {
  syncAlertsLaunchAgentPlist(enabled);
  if (!calledFromCLI) return;
  runProcess(kLaunchctl, {"bootout", serviceTarget(kAgentLabel)}, kLaunchToolTimeout);
  runProcess(kPkill, {"-f", kAgentPattern}, kLaunchToolTimeout);
  s_.wait.sleep(platform::seconds(kRestartPause));
  if (!enabled) return;
  const auto bootstrap = runProcess(
      kLaunchctl, {"bootstrap", domainTarget(), alertsLaunchAgentPath().string()},
      kLaunchToolTimeout);
  if (bootstrap.status != 0) {
    runProcess(kLaunchctl, {"kickstart", "-k", serviceTarget(kAgentLabel)}, kLaunchToolTimeout);
  }
}

}  // namespace quorrel
