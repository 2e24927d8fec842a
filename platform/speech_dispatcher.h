// The user's speech-dispatcher: the speech server that screen readers,
// spd-say, browsers' read-aloud and most desktop speech on Linux go through.
// Its output modules are programs found by name ("sd_NAME") in the user's
// module folder; its configuration is the user's speechd.conf, which, when it
// exists, is read instead of the system's.
//
//   platform::SpeechDispatcher sd(*platform::SpeechDispatcherPaths::forUser(dirs), runner, log);
//   sd.placeModule("quorrel", prefix / "lib/quorrel/speech-dispatcher/sd_quorrel");
//   sd.reload();                                   // a running server looks again
//   auto names = sd.listVoices("quorrel");         // spd-say -o quorrel -L
//   sd.setDefault("quorrel", "FEMALE1");  ...  sd.restoreDefault();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_runner.h"

namespace platform {

namespace speech_dispatcher {

// The name under which a voice is offered to the server: its display name
// without a trailing note in parentheses ("Tovin (Neural)" gives "Tovin").
std::string voiceName(std::string_view displayName);

enum class Gender { unspecified, female, male };

// The server's voice types ("female1" to "female3", "male1" to "male3")
// that voices of these genders, in this order, answer to: the n-th female
// voice is "female<n>", the n-th male voice "male<n>"; the others answer to
// none.
std::vector<std::optional<std::string>> voiceTypes(std::span<const Gender> genders);

// One configuration file's settings outside client sections (BeginClient
// to EndClient): the value of the last active line of `key` (names compare
// without case; the value without its double quotes), nothing when no line
// sets it.
std::optional<std::string> configValue(std::string_view text, std::string_view key);

}  // namespace speech_dispatcher

// Where the user's speech-dispatcher keeps what it reads.
struct SpeechDispatcherPaths {
  // The user's data folder: the server looks for modules in
  // dataHome/../libexec/speech-dispatcher-modules, ".." taken as the
  // system takes it.
  std::filesystem::path dataHome;
  // The user's configuration folder, $XDG_CONFIG_HOME/speech-dispatcher.
  std::filesystem::path configFolder;
  // The system's configuration, read when the user has none.
  std::filesystem::path systemConfig = "/etc/speech-dispatcher/speechd.conf";
  // The running server's folder, $XDG_RUNTIME_DIR/speech-dispatcher (else
  // in the cache folder): it holds the pid file the server keeps locked.
  std::filesystem::path runtimeFolder;
  // Our own folder ($XDG_DATA_HOME/quorrel/speech-dispatcher, 0700): the
  // record of what setDefault replaced, so that restoreDefault can put it
  // back, and the lock our processes take around every change of the
  // user's configuration. Nothing of ours goes into the user's
  // speech-dispatcher folder but the configuration itself.
  std::filesystem::path stateFolder;
  // The client that lists a server's voices.
  std::filesystem::path spdSay = "/usr/bin/spd-say";

  // The user's, from their folders and $XDG_RUNTIME_DIR; nothing when the
  // user has no data or configuration folder.
  static std::optional<SpeechDispatcherPaths> forUser(const UserDirs& dirs);

  std::filesystem::path userConfig() const { return configFolder / "speechd.conf"; }
  std::filesystem::path moduleFolder() const {
    return dataHome / ".." / "libexec" / "speech-dispatcher-modules";
  }
};

// How a change left the user's configuration: a running server reads the
// file again when asked (reload), but it keeps reading from where it found
// a file at its start, so a file made or removed takes a new server.
enum class ConfigChange { none, edited, madeOrRemoved };

// What the configuration the server reads makes the default.
struct SpeechDispatcherDefault {
  std::optional<std::string> module;     // DefaultModule
  std::optional<std::string> voiceType;  // DefaultVoiceType, as written ("MALE1")
};

class SpeechDispatcher {
 public:
  // How long listing voices may take.
  static constexpr Duration kListTimeout = seconds(3.0);

  SpeechDispatcher(SpeechDispatcherPaths paths, ProcessRunner& runner, Logger log);

  const SpeechDispatcherPaths& paths() const { return paths_; }

  // Links sd_NAME in the user's module folder to `program`, making the
  // folders (0700) as needed. Folders of the user's that are links, or that
  // another user owns or may write, are refused rather than followed.
  // Whether the link changed; the reason when it cannot be placed.
  base::Expected<bool, std::string> placeModule(const std::string& name,
                                                const std::filesystem::path& program);
  // When the configuration the server reads loads its modules by AddModule
  // lines (then it looks for no others), adds one for `name` with the
  // program `binary` (relative to the module folders) unless there is one.
  // The user's files keep their permissions; a configuration folder or file
  // made anew is the user's alone. The user's speechd.conf must be the file
  // itself: a link there is refused, not followed.
  base::Expected<ConfigChange, std::string> listModule(const std::string& name,
                                                      const std::string& binary);

  // The process id of the user's running server: the process that holds
  // the lock on its pid file. Nothing when none runs.
  std::optional<pid_t> runningServer() const;
  // Asks the running server to read its configuration and look for modules
  // again (SIGHUP); whether one was asked.
  bool reload() const;
  // Ends the running server (SIGTERM); it is not started again here: the
  // next client starts a new one, which reads the user's configuration
  // afresh. Whether one was ended.
  bool endServer() const;
  // reload() after an edit, endServer() after a file was made or removed.
  void apply(ConfigChange change) const;
  // The names of the voices the running server lists for `module`
  // ("spd-say -o MODULE -L"); nothing when no server runs or it does not
  // answer. The server lists its default module's voices when it has no
  // module of that name.
  std::optional<std::vector<std::string>> listVoices(const std::string& module) const;

  // The default of the configuration the server reads (the user's, else the
  // system's); nothing when there is neither.
  std::optional<SpeechDispatcherDefault> configuredDefault() const;
  // Makes `module` with voice type `voiceType` the user's default: the
  // user's DefaultModule and DefaultVoiceType lines (a user without a
  // configuration gets a copy of the system's first, since the user's file
  // replaces the system's); every other line stays. What the lines were
  // before is kept for restoreDefault. Nothing is written when the system
  // has no configuration either.
  //
  // Both changes fail with "could not read PATH: REASON", writing and
  // removing nothing, when the record of what setDefault replaced is there
  // but cannot be read (it may hold the user's only copy of their lines).
  base::Expected<ConfigChange, std::string> setDefault(const std::string& module,
                                                       const std::string& voiceType);
  // Puts back the lines setDefault replaced, where they still hold what it
  // wrote; a configuration it made from the system's and that is the
  // system's again is removed. The record is removed once it has been put
  // back, or when the user has no configuration left.
  base::Expected<ConfigChange, std::string> restoreDefault();

 private:
  SpeechDispatcherPaths paths_;
  ProcessRunner& runner_;
  Logger log_;
};

}  // namespace platform
