#include "platform/speech_system_tools.h"

#include <charconv>
#include <filesystem>

namespace platform {
namespace {

using namespace tool_paths;

using Args = std::vector<std::string>;

ProcessResult ok(std::string output = {}) { return {0, std::move(output)}; }
ProcessResult failure(std::string output) { return {1, std::move(output)}; }
ProcessResult usage(const std::string& tool) { return {64, tool + ": unsupported arguments"}; }
// A change of the stand-in's state: status 1 and what could not be stored
// when it failed.
ProcessResult outcome(const SaveResult& saved) {
  return saved ? ok() : failure(saved.error().message());
}

// Accepts the text only if all of it is one 64-bit integer: "-5" gives -5, while "7x" stops at the
// x, short of the end, and gives nothing. Empty text, a leading space or plus sign, and numbers
// out of range give nothing too.
std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

// The label of a service target "gui/UID/LABEL".
std::optional<std::string> labelOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  // rfind with position 0 tests the prefix only. In "gui/1000" the last slash is at 3, so there is
  // no label; in "gui/1000/com.example.alerts" it is at 8, and the label follows it.
  if (target.rfind("gui/", 0) != 0 || slash <= 3) return std::nullopt;
  const std::string label = target.substr(slash + 1);
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace

ProcessResult SpeechSystemToolRunner::run(const std::string& path, const Args& args,
                                          Duration timeout) {
  if (path == kDefaults) return defaults(args);
  if (path == kPluginkit) return pluginkit(args);
  if (path == kLsregister) return lsregister(args);
  if (path == kKillall) return killall(args);
  if (path == kSpctl) return spctl(args);
  if (path == kLaunchctl) return launchctl(args, timeout);
  if (path == kPkill) return pkill(args, timeout);
  return inner_.run(path, args, timeout);
}

ProcessResult SpeechSystemToolRunner::defaults(const Args& args) {
  if (args.size() != 5 || args[0] != "write") return usage("defaults");
  const std::string& domain = args[1];
  const std::string& key = args[2];
  PropertyValue value;
  if (args[3] == "-string") {
    value = args[4];
  } else if (args[3] == "-int") {
    const auto n = parseInteger(args[4]);
    // Returns before setValue, so a bad number leaves the stored value as it was.
    if (!n) return failure("Could not parse: " + args[4] + ".  Try single-quoting it.");
    value = *n;
  } else {
    return usage("defaults");
  }
  preferences_.setValue(key, std::move(value), domain);
  // The value is set first and then synchronized; the tool's status is that of the
  // synchronization.
  return outcome(preferences_.synchronize(domain));
}

ProcessResult SpeechSystemToolRunner::pluginkit(const Args& args) {
  if (args.size() == 2 && args[0] == "-a") return outcome(speechSystem_.addPlugin(args[1]));
  if (args.size() == 4 && args[0] == "-e" && args[1] == "use" && args[2] == "-i") {
    return outcome(speechSystem_.enablePlugin(args[3]));
  }
  if (args.size() == 4 && args[0] == "-m" && args[1] == "-v" && args[2] == "-p") {
    return ok(processOutputText(speechSystem_.pluginListing()));
  }
  return usage("pluginkit");
}

ProcessResult SpeechSystemToolRunner::lsregister(const Args& args) {
  if (args.size() != 4 || args[0] != "-f" || args[1] != "-R" || args[2] != "-trusted") {
    return usage("lsregister");
  }
  return outcome(speechSystem_.registerApplication(args[3]));
}

ProcessResult SpeechSystemToolRunner::killall(const Args& args) {
  // The speech daemon and the asset daemon keep no state of their own here;
  // a restarted component registrar lists the providers' voices afresh.
  if (args == Args{"-9", "AudioComponentRegistrar"}) return outcome(speechSystem_.refreshVoices());
  if (args == Args{"com.apple.speech.speechsynthesisd"} || args == Args{"axassetsd"}) return ok();
  return failure("No matching processes belonging to you were found");
}

ProcessResult SpeechSystemToolRunner::spctl(const Args& args) {
  if (args.size() != 5 || args[0] != "-a" || args[1] != "-vvv" || args[2] != "-t" ||
      args[3] != "exec") {
    return usage("spctl");
  }
  return ok(args[4] + ": accepted");
}

ProcessResult SpeechSystemToolRunner::launchctl(const Args& args, Duration timeout) {
  if (args.size() == 2 && args[0] == "bootout") {
    if (const auto label = labelOf(args[1])) return systemctl({"stop", *label + ".service"}, timeout);
  } else if (args.size() == 3 && args[0] == "bootstrap") {
    // Only the file name is kept, as systemctl is given the unit's name and not its path.
    const std::string unit = std::filesystem::path(args[2]).filename().string();
    if (unit.ends_with(".service")) {
      // The result of the reload is not returned, but systemctl() still logs a failure. The caller
      // gets the status of enable.
      systemctl({"daemon-reload"}, timeout);
      return systemctl({"enable", "--now", unit}, timeout);
    }
  } else if (args.size() == 3 && args[0] == "kickstart" && args[1] == "-k") {
    if (const auto label = labelOf(args[2])) {
      return systemctl({"restart", *label + ".service"}, timeout);
    }
  }
  // Also reached from inside the branches above, when a target has no label or the file is not a
  // ".service" unit.
  return usage("launchctl");
}

ProcessResult SpeechSystemToolRunner::systemctl(const Args& args, Duration timeout) {
  Args full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  // Goes straight to the inner runner. A failure is logged here, once for each command, so
  // launchctl() just passes the result on.
  ProcessResult r = inner_.run(kSystemctl, full, timeout);
  if (r.status != 0) {
    std::string command = "systemctl";
    for (const std::string& a : full) command += " " + a;
    log_.error("%{public}@ failed (status %d): %{public}@", command, r.status, r.output);
  }
  return r;
}

ProcessResult SpeechSystemToolRunner::pkill(const Args& args, Duration timeout) {
  if (args.size() != 2 || args[0] != "-f") return usage("pkill");
  // The function is asked on each call, so a lock file that appears later is found. The test for
  // an empty function is needed because calling one would throw.
  const std::optional<std::filesystem::path> lock =
      alertsLockFile_ ? alertsLockFile_() : std::nullopt;
  if (!lock) return failure("");
  return inner_.run(kPkill, {"-F", lock->string(), "-L", "-f", args[1]}, timeout);
}

}  // namespace platform
