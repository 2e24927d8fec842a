// Where an install prefix keeps each part of the product. The names come
// from the build (the top CMakeLists.txt sets them once, for its install
// rules and for this file), so every program finds the others where they
// were installed:
//
//   PREFIX/bin/Quorrel                                           the application
//   PREFIX/lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so
//                                                                the extension's plug-in
//   PREFIX/lib/quorrel/QuorrelSpeechProvider/Resources/kelvane-31m-en/
//                                                                its model directory
//   PREFIX/share/quorrel/kelvane-31m-en/                         the application's own model
//   PREFIX/lib/quorrel/speech-dispatcher/sd_quorrel              the output module
//   PREFIX/lib/quorrel/speech-system/SpeechSynthesis.so          the stand-in speech library
//
//   const fs::path prefix = install::prefixOfProgram(*platform::executablePath());
//   std::optional<std::string> model = install::applicationModelDirectory(prefix);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorrel::install {

// The prefix of a program installed in its "bin" folder: the folder above.
// A program elsewhere (a build folder) has its own folder as its prefix.
std::filesystem::path prefixOfProgram(const std::filesystem::path& executable);

// The extension's folder (its bundle) and the plug-in file in such a folder.
std::filesystem::path pluginFolder(const std::filesystem::path& prefix);
std::filesystem::path pluginFile(const std::filesystem::path& pluginFolder);

// The speech-dispatcher output module program; and the plug-in of the
// prefix whose module folder holds `program` (any program in a folder as
// deep as the module's).
std::filesystem::path speechDispatcherModule(const std::filesystem::path& prefix);
std::filesystem::path pluginBesideModule(const std::filesystem::path& program);

// The stand-in speech-synthesis library.
std::filesystem::path speechSynthesisLibrary(const std::filesystem::path& prefix);

// The model directory the extension loads: "kelvane-31m-en" in the plug-in
// folder's resources, when it holds the weights ("model.q8.gguf").
std::optional<std::string> pluginModelDirectory(const std::filesystem::path& pluginFolder);
// The model directory the application loads: the plug-in's, else the one in
// the application's own resources, when it holds the weights.
std::optional<std::string> applicationModelDirectory(const std::filesystem::path& prefix);

}  // namespace quorrel::install
