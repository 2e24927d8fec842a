// The alerts launch agent: a user unit of the service manager that runs the
// application in its background mode while the system's spoken alerts are
// on. The agent's file is the unit file together with its link in
// "default.target.wants", so that, as with a launch agent, the file alone
// makes the agent start at the next login.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "App/system/speech_settings_names.h"
#include "App/system/system_voice_controller.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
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
constexpr char kEnv[] = "/usr/bin/env";
constexpr double kRestartPause = 0.15;
// How long the service manager waits before it starts a failed monitor
// again: the pause a launch agent's loader keeps between two starts.
constexpr int kRestartSeconds = 10;

std::string unitName(const std::string& label) { return label + ".service"; }

fs::path wantsFolder(const fs::path& folder) {
  return folder / (std::string(kWantedBy) + ".wants");
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the service manager takes `path` as a unit's executable as it
// stands: it refuses quotes, backslashes and control characters there, and
// a unit file that is not UTF-8.
bool usableAsUnitExecutable(std::string_view path) {
  return base::utf8::is_valid(path) && std::none_of(path.begin(), path.end(), [](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return isControl(c) || c == '"' || c == '\'' || c == '\\';
         });
}

// The executable of a command line: double-quoted, "%" written "%%" (the
// manager expands specifiers there; a "$" it takes as it is).
std::string unitExecutable(std::string_view path) {
  std::string out = "\"";
  for (const char ch : path) {
    out += ch;
    if (ch == '%') out += ch;
  }
  return out + "\"";
}

// An argument of a command line: double-quoted; "\" and '"' escaped; "%"
// and "$" doubled (specifiers and variables); control characters and bytes
// that are not UTF-8 written as "\xNN".
std::string unitArgument(std::string_view arg) {
  std::string out = "\"";
  const auto hexEscaped = [&](unsigned char c) {
    out += "\\x";
    base::append_hex(out, c);
  };
  for (size_t i = 0; i < arg.size();) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = base::utf8::decode(arg, i, &cp, &bad);
    const auto c = static_cast<unsigned char>(arg[i]);
    if (n == 0) {
      for (size_t j = 0; j < bad; ++j) hexEscaped(static_cast<unsigned char>(arg[i + j]));
      i += bad;
      continue;
    }
    if (n == 1 && isControl(c)) {
      hexEscaped(c);
    } else {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '%' || c == '$') out += arg[i];
      out.append(arg.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// Removes the agent `label`: the link in "default.target.wants", then the
// unit.
platform::SaveResult removeAgentFiles(const fs::path& folder, const std::string& label) {
  RETURN_IF_ERROR(platform::removeFile(wantsFolder(folder) / unitName(label)));
  return platform::removeFile(folder / unitName(label));
}

}  // namespace

std::optional<std::string> alertsLaunchAgentUnit(const std::string& executable) {
  std::string command;
  if (usableAsUnitExecutable(executable)) {
    command = unitExecutable(executable);
  } else if (executable.find('=') == std::string::npos) {
    command = std::string(kEnv) + " " + unitArgument(executable);
  } else {
    return std::nullopt;
  }
  // Restart=on-failure restarts the monitor when it ends unsuccessfully,
  // also when a signal kills it. The restarts are spaced and have no start
  // limit: a monitor that fails at every start (a broken database can kill
  // it) is started again every kRestartSeconds for as long as the unit is
  // enabled, neither in a tight loop nor given up for good after a burst.
  // app.slice is where interactive programs of the session run; the output
  // goes to the journal.
  return std::string("[Unit]\n") +
         "Description=" + kAgentLabel + "\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + command + " " + unitArgument("--monitor-alerts") + "\n"
         "Restart=on-failure\n"
         "RestartSec=" + std::to_string(kRestartSeconds) + "\n"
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

platform::SaveResult SystemVoiceController::syncAlertsLaunchAgentPlist(bool enabled) {
  const fs::path& folder = paths_.launchAgentsFolder;
  const bool hasFolder = folder.is_absolute();
  runProcess(kLaunchctl, {"bootout", serviceTarget(kFormerAgentLabel)}, kLaunchToolTimeout);
  if (hasFolder) (void)removeAgentFiles(folder, kFormerAgentLabel);  // not ours to report
  runProcess(kPkill, {"-f", kFormerAgentPattern}, kLaunchToolTimeout);
  if (!hasFolder) return {};
  if (!enabled) return removeAgentFiles(folder, kAgentLabel);

  const std::string executable = alertsMonitorExecutablePath();
  const std::optional<std::string> unit = alertsLaunchAgentUnit(executable);
  if (!unit) {
    return base::unexpected(platform::SaveError{
        alertsLaunchAgentPath(), "no unit can name the program " + executable +
                                     " (its path holds \"=\" and characters a unit's "
                                     "executable cannot hold)"});
  }
  const fs::path wants = wantsFolder(folder);
  if (const std::error_code ec = base::make_private_folders(wants)) {
    return base::unexpected(platform::SaveError{wants, ec.message()});
  }
  RETURN_IF_ERROR(platform::writeFileAtomically(alertsLaunchAgentPath(), *unit));
  const fs::path link = wants / unitName(kAgentLabel);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec))) return {};
  const fs::path target = fs::path("..") / unitName(kAgentLabel);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return base::unexpected(platform::saveErrorFromErrno(link, errno));
  }
  return {};
}

platform::SaveResult SystemVoiceController::ensureAlertsMonitorRunning(bool enabled,
                                                                       bool calledFromCLI) {
  RETURN_IF_ERROR(syncAlertsLaunchAgentPlist(enabled));
  if (!calledFromCLI) return {};
  runProcess(kLaunchctl, {"bootout", serviceTarget(kAgentLabel)}, kLaunchToolTimeout);
  runProcess(kPkill, {"-f", kAgentPattern}, kLaunchToolTimeout);
  s_.wait.sleep(platform::seconds(kRestartPause));
  if (!enabled) return {};
  const auto bootstrap = runProcess(
      kLaunchctl, {"bootstrap", domainTarget(), alertsLaunchAgentPath().string()},
      kLaunchToolTimeout);
  if (bootstrap.status != 0) {
    runProcess(kLaunchctl, {"kickstart", "-k", serviceTarget(kAgentLabel)}, kLaunchToolTimeout);
  }
  return {};
}

}  // namespace quorrel
