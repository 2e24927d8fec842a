// The macOS tools that change the system's speech registry, answered on
// Linux by performing their effect on the stand-in speech system. Calls keep
// the tools' own paths and arguments; every other program runs for real.
//
//   /usr/bin/defaults write DOMAIN KEY -int N | -string S
//   /usr/bin/pluginkit -a FOLDER | -e use -i IDENTIFIER | -m -v -p PROTOCOL
//   .../LaunchServices.framework/.../lsregister -f -R -trusted BUNDLE
//   /usr/bin/killall com.apple.speech.speechsynthesisd | -9 AudioComponentRegistrar | axassetsd
//   /usr/sbin/spctl -a -vvv -t exec BUNDLE
//   /bin/launchctl bootout gui/UID/LABEL | bootstrap gui/UID FILE | kickstart -k gui/UID/LABEL
//   /usr/bin/pkill -f PATTERN
//
// The launch agents are systemd user units named LABEL.service, so
// "launchctl" becomes "systemctl --user": bootout stops the unit, bootstrap
// reloads the units and enables and starts it, kickstart -k restarts it.
// When no user systemd answers, the failure is logged and its status
// returned.
//
// "pkill -f PATTERN" ends the user's alerts monitor when PATTERN matches its
// command line: the process that holds the monitor's single-instance lock
// in the user's runtime folder, by the pid it wrote there (the real pkill,
// with "-F LOCK -L"). A process of another runtime folder (another user, a
// test's sandbox) is never signalled, whatever its command line; with no
// lock file nothing is, and the status is 1, as for no match.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/speech_system.h"

namespace platform {

// The paths of the system tools, as their callers name them.
namespace tool_paths {
inline constexpr char kDefaults[] = "/usr/bin/defaults";
inline constexpr char kPluginkit[] = "/usr/bin/pluginkit";
inline constexpr char kLsregister[] =
    "/System/Library/Frameworks/CoreServices.framework/Versions/Current/Frameworks/"
    "LaunchServices.framework/Versions/Current/Support/lsregister";
inline constexpr char kKillall[] = "/usr/bin/killall";
inline constexpr char kSpctl[] = "/usr/sbin/spctl";
inline constexpr char kLaunchctl[] = "/bin/launchctl";
inline constexpr char kPkill[] = "/usr/bin/pkill";
}  // namespace tool_paths

class SpeechSystemToolRunner final : public ProcessRunner {
 public:
  static constexpr char kSystemctl[] = "/usr/bin/systemctl";

  // The path of the alerts monitor's lock file in the user's runtime
  // folder; nothing when the user has no such folder.
  using LockFile = std::function<std::optional<std::filesystem::path>()>;

  SpeechSystemToolRunner(ProcessRunner& inner, StandInSpeechSystem& speechSystem,
                         Preferences& preferences, Logger log, LockFile alertsLockFile = nullptr)
      : inner_(inner), speechSystem_(speechSystem), preferences_(preferences),
        log_(std::move(log)), alertsLockFile_(std::move(alertsLockFile)) {}

  ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                    Duration timeout) override;

 private:
  ProcessResult defaults(const std::vector<std::string>& args);
  ProcessResult pluginkit(const std::vector<std::string>& args);
  ProcessResult lsregister(const std::vector<std::string>& args);
  ProcessResult killall(const std::vector<std::string>& args);
  ProcessResult spctl(const std::vector<std::string>& args);
  ProcessResult launchctl(const std::vector<std::string>& args, Duration timeout);
  ProcessResult systemctl(const std::vector<std::string>& args, Duration timeout);
  ProcessResult pkill(const std::vector<std::string>& args, Duration timeout);

  ProcessRunner& inner_;
  StandInSpeechSystem& speechSystem_;
  Preferences& preferences_;
  Logger log_;
  LockFile alertsLockFile_;
};

}  // namespace platform
