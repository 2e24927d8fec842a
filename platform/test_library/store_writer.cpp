// A program that changes a store shared by the user's processes many times
// over, for the tests of the lock that keeps concurrent processes from
// losing each other's changes:
//
//   store_writer preferences FOLDER DOMAIN PREFIX N  # sets PREFIX0 .. PREFIX<N-1>,
//                                                    # synchronising after each
//   store_writer registry FOLDER PREFIX N            # enables plug-ins PREFIX0 ..
//
// Exits 0 when every change was stored, 1 (naming the failure) otherwise.
#include <cstdio>
#include <string>

#include "platform/preferences.h"
#include "platform/speech_system.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool preferences = mode == "preferences" && argc == 6;
  if (!preferences && !(mode == "registry" && argc == 5)) {
    std::fprintf(stderr, "usage: store_writer preferences FOLDER DOMAIN PREFIX N\n"
                         "       store_writer registry FOLDER PREFIX N\n");
    return 2;
  }
  const std::string folder = argv[2];
  const std::string prefix = argv[preferences ? 4 : 3];
  const int count = std::stoi(argv[preferences ? 5 : 4]);
  platform::FilePreferences prefs(folder);
  platform::StandInSpeechSystem registry(folder, prefs, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    platform::SaveResult saved;
    if (preferences) {
      prefs.setValue(name, platform::PropertyValue(int64_t{i}), argv[3]);
      saved = prefs.synchronize(argv[3]);
    } else {
      saved = registry.enablePlugin(name);
    }
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
