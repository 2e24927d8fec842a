#include "platform/speech_dispatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/file.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/digest.h"
#include "platform/property_list.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr char kConfigName[] = "speechd.conf";
constexpr char kLockName[] = ".speechd.conf.lock";
constexpr char kStateName[] = "default.plist";
constexpr size_t kMostConfigBytes = 1 << 20;
constexpr char kModuleKey[] = "DefaultModule";
constexpr char kVoiceTypeKey[] = "DefaultVoiceType";

std::string errorText(int code) { return std::strerror(code); }

// "cannot WHAT NAME: the system's reason", for the errno `code` (by default
// that of the call that just failed).
std::string cannot(std::string_view what, std::string_view name, int code = errno) {
  std::string text = "cannot ";
  text += what;
  text += ' ';
  text += name;
  text += ": ";
  return text + errorText(code);
}

using Folder = base::Expected<base::UniqueFd, std::string>;

// The folder at the absolute `path`, made (0700) where it is missing.
// Folders that exist are the user's and are opened as the system would
// (links followed); a folder made here is never entered through a link.
Folder openFolder(const fs::path& path) {
  if (!path.is_absolute()) return base::unexpected(path.string() + " is not an absolute path");
  base::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool made = false;
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    const int follow = made ? O_NOFOLLOW : 0;
    int fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    if (fd < 0 && errno == ENOENT) {
      if (const std::error_code failed = base::make_private_folder_at(at.get(), name)) {
        return base::unexpected(cannot("make", path.native(), failed.value()));
      }
      made = true;
      fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return base::unexpected(cannot("open", path.native()));
    at = base::UniqueFd(fd);
  }
  return at;
}

// The folder `name` in `parent` when it is there; nothing when it is
// missing. A link there, or a folder that another user owns or may write,
// is refused.
base::Expected<std::optional<base::UniqueFd>, std::string> existingFolder(const base::UniqueFd& parent,
                                                                         const std::string& name,
                                                                         const fs::path& shownAs) {
  base::UniqueFd fd(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    if (errno == ELOOP || errno == ENOTDIR) return base::unexpected(shownAs.string() + " is a link or not a folder");
    return base::unexpected(cannot("open", shownAs.native()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return base::unexpected(shownAs.string() + " belongs to another user or others may write it");
  }
  return std::optional<base::UniqueFd>(std::move(fd));
}

// The folder `name` in `parent`, made (0700) when missing, and refused as
// existingFolder refuses one.
Folder ownFolder(const base::UniqueFd& parent, const std::string& name, const fs::path& shownAs) {
  if (const std::error_code failed = base::make_private_folder_at(parent.get(), name)) {
    return base::unexpected(cannot("make", shownAs.native(), failed.value()));
  }
  ASSIGN_OR_RETURN(std::optional<base::UniqueFd> folder, existingFolder(parent, name, shownAs));
  if (!folder) return base::unexpected(shownAs.string() + " vanished while it was being made");
  return std::move(*folder);
}

// The regular file `name` in `folder` (the file itself, not a link when
// `follow` is false), at most kMostConfigBytes; nothing when it is missing.
// Errors name it as `shownAs`.
base::Expected<std::optional<std::string>, std::string> readFileIn(int folder, const std::string& name,
                                                                   bool follow, const fs::path& shownAs) {
  base::Expected<std::string, base::FileError> bytes =
      base::read_file_at(folder, name, kMostConfigBytes, follow ? 0 : O_NOFOLLOW);
  if (bytes.ok()) return std::optional<std::string>(std::move(*bytes));
  const base::FileError& error = bytes.error();
  if (error.kind == base::FileError::Kind::kOpen && error.code == ENOENT) {
    return std::optional<std::string>();
  }
  if (!follow && error.kind == base::FileError::Kind::kOpen && error.code == ELOOP) {
    return base::unexpected(shownAs.string() + " is a symbolic link, which is not followed: " +
                            "put the file itself in its place");
  }
  if (error.kind == base::FileError::Kind::kNotRegularFile || error.code == EISDIR) {
    return base::unexpected(shownAs.string() + " is not a regular file");
  }
  if (error.kind == base::FileError::Kind::kTooLarge) return base::unexpected(shownAs.string() + " is too large");
  return base::unexpected("cannot read " + shownAs.string() + ": " + errorText(error.code));
}

base::Expected<std::optional<std::string>, std::string> readFileAt(const fs::path& path) {
  base::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::unexpected(cannot("open", path.parent_path().native()));
  }
  return readFileIn(folder.get(), path.filename().string(), true, path);
}

// Replaces `name` in `folder` with a file holding `bytes` in one step
// (replaceFileAt): a reader sees the old or the new file. The new file keeps
// the permissions of the one it replaces; a file made anew is 0600.
base::Expected<void, std::string> replaceFileIn(int folder, const std::string& name, std::string_view bytes) {
  if (const std::error_code failed = replaceFileAt(folder, name, bytes)) {
    return base::unexpected(cannot("write", name, failed.value()));
  }
  return {};
}

base::Expected<void, std::string> removeFileIn(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::unexpected(cannot("remove", name));
  }
  return {};
}

// The exclusive lock every process of ours takes around reading, changing
// and replacing the user's configuration and our record of it: on the file
// ".speechd.conf.lock" in our own folder (the state folder, beside the
// record), never in the user's speech-dispatcher folder, held while the
// object lives. It is one file for every process of the user, whatever its
// session.
struct Locked {
  base::UniqueFd state;  // our folder
  base::UniqueFd lock;
};

base::Expected<Locked, std::string> lockState(const fs::path& stateFolder) {
  ASSIGN_OR_RETURN(base::UniqueFd state, openFolder(stateFolder));
  base::Expected<base::UniqueFd, base::LockError> fd =
      base::lock_file_at(state.get(), kLockName, base::LockWait::kWait);
  if (!fd.ok() && fd.error().kind == base::LockError::Kind::kLock) {
    return base::unexpected(cannot("lock", (stateFolder / kLockName).native(), fd.error().code));
  }
  if (!fd.ok()) return base::unexpected("cannot open the lock " + (stateFolder / kLockName).string());
  return Locked{std::move(state), std::move(*fd)};
}

// The user's configuration folder when it is there; nothing when it (or the
// folder that holds it) is missing.
base::Expected<std::optional<base::UniqueFd>, std::string> existingConfigFolder(const fs::path& configFolder) {
  base::UniqueFd home(::open(configFolder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home.get() < 0) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    return base::unexpected(cannot("open", configFolder.parent_path().native()));
  }
  return existingFolder(home, configFolder.filename(), configFolder);
}

// The user's configuration folder, made the user's own where missing.
Folder madeConfigFolder(const fs::path& configFolder) {
  ASSIGN_OR_RETURN(const base::UniqueFd home, openFolder(configFolder.parent_path()));
  return ownFolder(home, configFolder.filename(), configFolder);
}

// The user's configuration folder and its speechd.conf (the file itself,
// never a link), each when it is there.
struct UserConfig {
  std::optional<base::UniqueFd> folder;
  std::optional<std::string> text;
};

base::Expected<UserConfig, std::string> readUserConfig(const SpeechDispatcherPaths& paths) {
  UserConfig config;
  ASSIGN_OR_RETURN(config.folder, existingConfigFolder(paths.configFolder));
  if (config.folder) {
    ASSIGN_OR_RETURN(config.text, readFileIn(config.folder->get(), kConfigName, false, paths.userConfig()));
  }
  return config;
}

// ---- The configuration's lines

Lines splitLines(std::string_view text) {
  Lines lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(text.substr(start, nl - start));
  }
  lines.emplace_back(text.substr(start));  // empty after a final line feed
  return lines;
}

std::string joinLines(const Lines& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Adds `line` at the end: before the empty piece a final line feed leaves,
// else (a text without a final line feed) after the last line, so that
// taking it out again gives the text back as it was.
void appendLine(Lines& lines, std::string line) {
  if (!lines.empty() && lines.back().empty()) {
    lines.insert(lines.end() - 1, std::move(line));
  } else {
    lines.push_back(std::move(line));
  }
}

// The option name and the value of an active line; nothing for comments and
// blank lines.
std::optional<std::pair<std::string_view, std::string_view>> option(std::string_view line) {
  const std::string_view t = base::trim_ascii_space(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  const size_t space = t.find_first_of(" \t");
  if (space == std::string_view::npos) return std::pair{t, std::string_view()};
  return std::pair{t.substr(0, space), base::trim_ascii_space(t.substr(space))};
}

// The indexes of the active lines outside client sections.
std::vector<size_t> topLevelOptions(const Lines& lines) {
  std::vector<size_t> found;
  int depth = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto o = option(lines[i]);
    if (!o) continue;
    if (base::equals_ignoring_ascii_case(o->first, "BeginClient")) {
      ++depth;
    } else if (base::equals_ignoring_ascii_case(o->first, "EndClient")) {
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      found.push_back(i);
    }
  }
  return found;
}

std::optional<size_t> lastOption(const Lines& lines, std::string_view key) {
  std::optional<size_t> last;
  for (const size_t i : topLevelOptions(lines)) {
    if (base::equals_ignoring_ascii_case(option(lines[i])->first, key)) last = i;
  }
  return last;
}

std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The first argument of an option's value ("quorrel" of `"quorrel" "sd_quorrel"`).
std::string firstArgument(std::string_view value) {
  if (!value.empty() && value.front() == '"') {
    const size_t end = value.find('"', 1);
    return std::string(value.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(value.substr(0, value.find_first_of(" \t")));
}

// ---- What setDefault replaced

struct ReplacedLine {
  std::optional<std::string> original;  // the line before; none when there was none
  std::string written;
};

struct DefaultRecord {
  bool madeUserConfig = false;  // the user had no configuration; theirs is a copy of the system's
  std::string systemDigest;     // of that copy
  std::map<std::string, ReplacedLine> lines;
};

PropertyValue recordValue(const DefaultRecord& r) {
  PropertyValue::Dict lines;
  for (const auto& [key, line] : r.lines) {
    PropertyValue::Dict entry{{"Written", line.written}};
    if (line.original) entry["Original"] = *line.original;
    lines[key] = std::move(entry);
  }
  return PropertyValue::Dict{{"MadeUserConfig", r.madeUserConfig},
                             {"SystemConfigSHA256", r.systemDigest},
                             {"Lines", std::move(lines)}};
}

// The value under `key` in `dict` when it is a T.
template <typename T>
const T* valueOf(const PropertyValue& dict, const std::string& key) {
  const PropertyValue* value = dict.find(key);
  return value ? value->get<T>() : nullptr;
}

// The record in `bytes`, as recordValue writes it; else why it is none.
base::Expected<DefaultRecord, std::string> recordFrom(const std::string& bytes) {
  ASSIGN_OR_RETURN(const PropertyValue value,
                   readPropertyList(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  if (!value.isDict()) return base::unexpected(std::string("not a dictionary"));
  const bool* made = valueOf<bool>(value, "MadeUserConfig");
  const std::string* digest = valueOf<std::string>(value, "SystemConfigSHA256");
  const PropertyValue::Dict* lines = valueOf<PropertyValue::Dict>(value, "Lines");
  if (made == nullptr) return base::unexpected(std::string("no MadeUserConfig that is true or false"));
  if (digest == nullptr) return base::unexpected(std::string("no SystemConfigSHA256 string"));
  if (lines == nullptr) return base::unexpected(std::string("no Lines dictionary"));
  DefaultRecord r{*made, *digest, {}};
  for (const auto& [key, entry] : *lines) {
    if (key != kModuleKey && key != kVoiceTypeKey) {
      return base::unexpected("the line " + key + " is not one that setDefault writes");
    }
    const std::string* written = valueOf<std::string>(entry, "Written");
    if (!entry.isDict() || written == nullptr) {
      return base::unexpected("the line " + key + " has no Written string");
    }
    ReplacedLine line{std::nullopt, *written};
    if (const PropertyValue* original = entry.find("Original")) {
      if (!original->get<std::string>()) {
        return base::unexpected("the line " + key + " has an Original that is not a string");
      }
      line.original = *original->get<std::string>();
    }
    r.lines[key] = std::move(line);
  }
  return r;
}

// The record of what setDefault replaced, kStateName in our folder `state`
// (shown as `shownAs`): nothing when there is none. One that is there but
// cannot be read (a link, no regular file, too large, unreadable, refused
// by the property-list reader, or not of the shape recordValue gives) is
// the error "could not read PATH: REASON": it may hold the only copy of the
// user's own lines, so a change stops there and leaves it as it is.
base::Expected<std::optional<DefaultRecord>, std::string> readRecord(int state, const fs::path& shownAs) {
  const auto unreadable = [&](std::string reason) {
    return base::unexpected(SaveError{shownAs, std::move(reason), "read"}.message());
  };
  base::Expected<std::string, base::FileError> bytes =
      base::read_file_at(state, kStateName, kMostConfigBytes, O_NOFOLLOW);
  if (!bytes.ok()) {
    const base::FileError& error = bytes.error();
    if (error.kind == base::FileError::Kind::kOpen && error.code == ENOENT) {
      return std::optional<DefaultRecord>();
    }
    if (error.kind == base::FileError::Kind::kOpen && error.code == ELOOP) {
      return unreadable("a symbolic link, which is not followed");
    }
    return unreadable(error.message());
  }
  base::Expected<DefaultRecord, std::string> record = recordFrom(*bytes);
  if (!record.ok()) return unreadable(std::move(record).error());
  return std::optional<DefaultRecord>(std::move(*record));
}

}  // namespace

namespace speech_dispatcher {

std::string voiceName(std::string_view displayName) {
  std::string_view name = base::trim_ascii_space(displayName);
  if (name.ends_with(')')) {
    const size_t open = name.rfind(" (");
    if (open != std::string_view::npos && open > 0) {
      name = base::trim_ascii_space(name.substr(0, open));
    }
  }
  return std::string(name);
}

std::vector<std::optional<std::string>> voiceTypes(std::span<const Gender> genders) {
  std::vector<std::optional<std::string>> types;
  int females = 0, males = 0;
  for (const Gender g : genders) {
    if (g == Gender::female && females < 3) {
      types.push_back(std::string("female") + std::to_string(++females));
    } else if (g == Gender::male && males < 3) {
      types.push_back(std::string("male") + std::to_string(++males));
    } else {
      types.emplace_back();
    }
  }
  return types;
}

std::optional<std::string> configValue(std::string_view text, std::string_view key) {
  const Lines lines = splitLines(text);
  const auto at = lastOption(lines, key);
  if (!at) return std::nullopt;
  return unquoted(option(lines[*at])->second);
}

}  // namespace speech_dispatcher

std::optional<SpeechDispatcherPaths> SpeechDispatcherPaths::forUser(const UserDirs& dirs) {
  if (!dirs.data || !dirs.config) return std::nullopt;
  SpeechDispatcherPaths p;
  p.dataHome = *dirs.data;
  p.configFolder = *dirs.config / "speech-dispatcher";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    p.runtimeFolder = fs::path(runtime) / "speech-dispatcher";
  } else if (dirs.cache) {
    p.runtimeFolder = *dirs.cache / "speech-dispatcher";
  }
  p.stateFolder = *dirs.data / "quorrel" / "speech-dispatcher";
  return p;
}

SpeechDispatcher::SpeechDispatcher(SpeechDispatcherPaths paths, ProcessRunner& runner, Logger log)
    : paths_(std::move(paths)), runner_(runner), log_(std::move(log)) {}

base::Expected<bool, std::string> SpeechDispatcher::placeModule(const std::string& name,
                                                                 const fs::path& program) {
  ASSIGN_OR_RETURN(const base::UniqueFd data, openFolder(paths_.dataHome));
  // The server's path goes up from the data folder as the system does.
  const base::UniqueFd up(::openat(data.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.get() < 0) return base::unexpected(std::string("cannot open ") + (paths_.dataHome / "..").string());
  const fs::path libexec = paths_.dataHome / ".." / "libexec";
  ASSIGN_OR_RETURN(const base::UniqueFd bin, ownFolder(up, "libexec", libexec));
  ASSIGN_OR_RETURN(const base::UniqueFd modules,
                   ownFolder(bin, "speech-dispatcher-modules", paths_.moduleFolder()));

  const std::string link = "sd_" + name;
  char target[4096];
  const ssize_t n = ::readlinkat(modules.get(), link.c_str(), target, sizeof target);
  if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == program.string()) return false;
  if (const std::error_code failed = replaceLinkAt(modules.get(), link, program.string())) {
    return base::unexpected(cannot("place", (paths_.moduleFolder() / link).native(), failed.value()));
  }
  return true;
}

base::Expected<ConfigChange, std::string> SpeechDispatcher::listModule(const std::string& name,
                                                                const std::string& binary) {
  ASSIGN_OR_RETURN(const Locked locked, lockState(paths_.stateFolder));
  ASSIGN_OR_RETURN(UserConfig config, readUserConfig(paths_));
  std::optional<std::string> text = std::move(config.text);
  const bool made = !text;
  if (made) {
    ASSIGN_OR_RETURN(text, readFileAt(paths_.systemConfig));
    if (!text) return ConfigChange::none;
  }
  Lines lines = splitLines(*text);
  std::optional<size_t> lastAdd;
  for (const size_t i : topLevelOptions(lines)) {
    const auto o = option(lines[i]);
    if (!base::equals_ignoring_ascii_case(o->first, "AddModule")) continue;
    if (firstArgument(o->second) == name) return ConfigChange::none;
    lastAdd = i;
  }
  if (!lastAdd) return ConfigChange::none;  // the server finds every module in the module folders
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*lastAdd) + 1,
               "AddModule \"" + name + "\" \"" + binary + "\"");
  if (!config.folder) {
    ASSIGN_OR_RETURN(config.folder, madeConfigFolder(paths_.configFolder));
  }
  RETURN_IF_ERROR(replaceFileIn(config.folder->get(), kConfigName, joinLines(lines)));
  return made ? ConfigChange::madeOrRemoved : ConfigChange::edited;
}

std::optional<pid_t> SpeechDispatcher::runningServer() const {
  if (paths_.runtimeFolder.empty()) return std::nullopt;
  const fs::path pidFile = paths_.runtimeFolder / "pid" / "speech-dispatcher.pid";
  const auto file = base::open_regular_file(pidFile.native(), O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  const int fd = file->get();
  // The server holds a write lock on its pid file while it runs: its holder
  // is the server, whatever the file says.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path exe = fs::read_symlink(std::string("/proc/") + std::to_string(probe.l_pid) + "/exe", error);
  if (error || !exe.filename().string().starts_with("speech-dispatcher")) return std::nullopt;
  return probe.l_pid;
}

bool SpeechDispatcher::reload() const {
  const std::optional<pid_t> server = runningServer();
  if (!server || ::kill(*server, SIGHUP) != 0) return false;
  log_.notice("Asked speech-dispatcher (pid %d) to load its modules and configuration again",
              static_cast<int64_t>(*server));
  return true;
}

bool SpeechDispatcher::endServer() const {
  const std::optional<pid_t> server = runningServer();
  if (!server || ::kill(*server, SIGTERM) != 0) return false;
  log_.notice("Ended speech-dispatcher (pid %d): the next one reads the configuration afresh",
              static_cast<int64_t>(*server));
  return true;
}

void SpeechDispatcher::apply(ConfigChange change) const {
  if (change == ConfigChange::edited) reload();
  if (change == ConfigChange::madeOrRemoved) endServer();
}

std::optional<std::vector<std::string>> SpeechDispatcher::listVoices(const std::string& module) const {
  if (!runningServer()) return std::nullopt;
  const ProcessResult r = runner_.run(paths_.spdSay.string(), {"-o", module, "-L"}, kListTimeout);
  if (r.status != 0) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& line : splitLines(r.output)) {
    std::vector<std::string_view> words;
    std::string_view rest = base::trim_ascii_space(line);
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(" \t");
      words.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view()
                                           : base::trim_ascii_space(rest.substr(end));
    }
    // NAME LANGUAGE VARIANT, the name possibly of several words; the first
    // line is the heading.
    if (words.size() < 3 || (names.empty() && words[0] == "NAME")) continue;
    std::string name(words[0]);
    for (size_t i = 1; i + 2 < words.size(); ++i) {
      name += ' ';
      name += words[i];
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<SpeechDispatcherDefault> SpeechDispatcher::configuredDefault() const {
  auto text = readFileAt(paths_.userConfig());
  if (text.ok() && !*text) text = readFileAt(paths_.systemConfig);
  if (!text.ok() || !*text) return std::nullopt;
  return SpeechDispatcherDefault{speech_dispatcher::configValue(**text, kModuleKey),
                                 speech_dispatcher::configValue(**text, kVoiceTypeKey)};
}

base::Expected<ConfigChange, std::string> SpeechDispatcher::setDefault(const std::string& module,
                                                                const std::string& voiceType) {
  ASSIGN_OR_RETURN(const Locked locked, lockState(paths_.stateFolder));
  const base::UniqueFd& state = locked.state;
  ASSIGN_OR_RETURN(UserConfig config, readUserConfig(paths_));
  const std::optional<std::string>& user = config.text;
  ASSIGN_OR_RETURN(const std::optional<DefaultRecord> saved,
                   readRecord(state.get(), paths_.stateFolder / kStateName));

  DefaultRecord record;
  std::string text;
  if (user) {
    text = *user;
    if (saved) record = *saved;
  } else {
    // The user's file will replace the system's: start from the system's.
    ASSIGN_OR_RETURN(const std::optional<std::string> system, readFileAt(paths_.systemConfig));
    if (!system) return ConfigChange::none;  // no speech-dispatcher here
    text = *system;
    record.madeUserConfig = true;
    record.systemDigest = base::hex_string(sha256(text));
  }

  Lines lines = splitLines(text);
  const std::pair<const char*, std::string> wanted[] = {
      {kModuleKey, std::string(kModuleKey) + " " + module},
      {kVoiceTypeKey, std::string(kVoiceTypeKey) + " \"" + voiceType + "\""},
  };
  for (const auto& [key, line] : wanted) {
    const std::optional<size_t> at = lastOption(lines, key);
    auto known = record.lines.find(key);
    // What was there before, unless that is our own line of an earlier change.
    if (known == record.lines.end() || !at || lines[*at] != known->second.written) {
      record.lines[key].original = at ? std::optional(lines[*at]) : std::nullopt;
    }
    record.lines[key].written = line;
    if (at) {
      lines[*at] = line;
    } else {
      appendLine(lines, line);
    }
  }
  const std::string changed = joinLines(lines);
  if (user && changed == *user) return ConfigChange::none;
  const std::optional<std::string> recordText = toXmlPropertyList(recordValue(record));
  if (!recordText) return base::unexpected(std::string("cannot write ") + kStateName);
  if (!config.folder) {
    ASSIGN_OR_RETURN(config.folder, madeConfigFolder(paths_.configFolder));
  }
  RETURN_IF_ERROR(replaceFileIn(state.get(), kStateName, *recordText));
  RETURN_IF_ERROR(replaceFileIn(config.folder->get(), kConfigName, changed));
  return user ? ConfigChange::edited : ConfigChange::madeOrRemoved;
}

base::Expected<ConfigChange, std::string> SpeechDispatcher::restoreDefault() {
  ASSIGN_OR_RETURN(const Locked locked, lockState(paths_.stateFolder));
  const base::UniqueFd& state = locked.state;
  ASSIGN_OR_RETURN(const std::optional<DefaultRecord> record,
                   readRecord(state.get(), paths_.stateFolder / kStateName));
  if (!record) return ConfigChange::none;
  ASSIGN_OR_RETURN(const UserConfig config, readUserConfig(paths_));
  const std::optional<std::string>& user = config.text;
  if (!user) {
    RETURN_IF_ERROR(removeFileIn(state.get(), kStateName));
    return ConfigChange::none;
  }

  Lines lines = splitLines(*user);
  for (const auto& [key, replaced] : record->lines) {
    // Our line, where it is still ours and still in force.
    const std::optional<size_t> at = lastOption(lines, key);
    if (!at || lines[*at] != replaced.written) continue;
    if (replaced.original) {
      lines[*at] = *replaced.original;
    } else {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }
  const std::string restored = joinLines(lines);
  ConfigChange change = ConfigChange::none;
  if (record->madeUserConfig && base::hex_string(sha256(restored)) == record->systemDigest) {
    RETURN_IF_ERROR(removeFileIn(config.folder->get(), kConfigName));
    change = ConfigChange::madeOrRemoved;
  } else if (restored != *user) {
    RETURN_IF_ERROR(replaceFileIn(config.folder->get(), kConfigName, restored));
    change = ConfigChange::edited;
  }
  RETURN_IF_ERROR(removeFileIn(state.get(), kStateName));
  return change;
}

}  // namespace platform
