/*
 * Joins a prefix with folder and file names that the build supplies as macros, and works back from
 * a program's path to its prefix. Only the model lookups read the file system; the other functions
 * compose paths whether or not anything exists there.
 */
#include "speech/bundle/install_layout.h"

#include <system_error>

namespace quorrel::install {
namespace fs = std::filesystem;
namespace {

// The model directory `name` in `resources` when it holds the weights.
std::optional<std::string> modelDirectoryIn(const fs::path& resources) {
  const fs::path dir = resources / QUORREL_MODEL_NAME;
  std::error_code ignored;
  // With the error code, a folder that cannot be examined counts as having no model instead of
  // throwing.
  if (!fs::exists(dir / "model.q8.gguf", ignored)) return std::nullopt;
  return dir.string();
}

}  // namespace

fs::path prefixOfProgram(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (dir.filename() == QUORREL_BIN_DIR) return dir.parent_path();
  return dir;
}

fs::path pluginFolder(const fs::path& prefix) { return prefix / QUORREL_PLUGIN_DIR; }

fs::path pluginFile(const fs::path& pluginFolder) { return pluginFolder / QUORREL_PLUGIN_FILE; }

fs::path speechDispatcherModule(const fs::path& prefix) {
  return prefix / QUORREL_SPEECHD_DIR / QUORREL_SPEECHD_PROGRAM;
}

fs::path pluginBesideModule(const fs::path& program) {
  fs::path prefix = program.parent_path();
  const fs::path moduleFolder = QUORREL_SPEECHD_DIR;
  // Climbs one level for each part of the module folder, without comparing names: with
  // lib/quorrel/speech-dispatcher that is three, from /opt/q/lib/quorrel/module to /opt/q.
  for (auto part = moduleFolder.begin(); part != moduleFolder.end(); ++part) {
    prefix = prefix.parent_path();
  }
  return pluginFile(pluginFolder(prefix)).lexically_normal();
}

fs::path speechSynthesisLibrary(const fs::path& prefix) {
  return prefix / QUORREL_SPEECH_SYSTEM_DIR / QUORREL_SPEECH_SYNTHESIS_FILE;
}

std::optional<std::string> pluginModelDirectory(const fs::path& pluginFolder) {
  return modelDirectoryIn(pluginFolder / QUORREL_PLUGIN_RESOURCES_DIR);
}

std::optional<std::string> applicationModelDirectory(const fs::path& prefix) {
  if (auto dir = pluginModelDirectory(pluginFolder(prefix))) return dir;
  return modelDirectoryIn(prefix / QUORREL_RESOURCES_DIR);
}

}  // namespace quorrel::install
