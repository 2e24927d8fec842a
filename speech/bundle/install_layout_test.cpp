/*
 * Compares the composed paths with literal ones, so a changed name in the build's settings shows
 * up here. The path tests use made-up prefixes and need no files; the model lookup works on a
 * temporary folder.
 */
#include "speech/bundle/install_layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempDir;

TEST(InstallLayout, WhereEachPartLives) {
  const fs::path prefix = "/opt/q";
  EXPECT_EQ(install::pluginFolder(prefix), "/opt/q/lib/quorrel/QuorrelSpeechProvider");
  EXPECT_EQ(install::pluginFile(install::pluginFolder(prefix)),
            "/opt/q/lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so");
  EXPECT_EQ(install::speechDispatcherModule(prefix),
            "/opt/q/lib/quorrel/speech-dispatcher/sd_quorrel");
  EXPECT_EQ(install::speechSynthesisLibrary(prefix),
            "/opt/q/lib/quorrel/speech-system/SpeechSynthesis.so");
  // The module finds the plug-in of its own prefix, also from a folder of
  // the same depth beside its own.
  EXPECT_EQ(install::pluginBesideModule(install::speechDispatcherModule(prefix)),
            "/opt/q/lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so");
  // The folder name "module" matches nothing in the layout; the prefix is found because three
  // levels up from it is still /opt/q.
  EXPECT_EQ(install::pluginBesideModule("/opt/q/lib/quorrel/module/sd_quorrel"),
            "/opt/q/lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so");
}

TEST(InstallPrefix, FolderAboveBinElseTheProgramsOwnFolder) {
  EXPECT_EQ(install::prefixOfProgram("/opt/q/bin/Quorrel"), std::filesystem::path("/opt/q"));
  // "App" is not the bin folder, so the program's own folder is the prefix and nothing is
  // stripped.
  EXPECT_EQ(install::prefixOfProgram("/src/build/App/Quorrel"),
            std::filesystem::path("/src/build/App"));
}

TEST(ModelDirectoryTest, IsInThePluginsResourcesWhenItHoldsTheWeights) {
  TempDir plugin;
  EXPECT_EQ(install::pluginModelDirectory(plugin.path()), std::nullopt);
  const fs::path model = plugin.path() / "Resources" / "kelvane-31m-en";
  fs::create_directories(model);
  // The model folder alone is not enough: the lookup tests for the weights file inside it.
  EXPECT_EQ(install::pluginModelDirectory(plugin.path()), std::nullopt);
  // Any content will do, since the lookup checks that the file exists and does not read it.
  std::ofstream(model / "model.q8.gguf") << "weights";
  EXPECT_EQ(install::pluginModelDirectory(plugin.path()), model.string());
}

}  // namespace
}  // namespace quorrel
