// The voices every model directory ships, in registration order, with their
// files in the directory's "voices" folder, and the default among them.
#pragma once

#include <string_view>

namespace kelvane_ausp {

struct BundledVoice {
  std::string_view name;
  std::string_view file;
};
inline constexpr BundledVoice kBundledVoices[] = {
    {"Arvelle", "4SZHfMpw-p46Ywgs.safetensors"}, {"Tovin", "d9XCyhjo4JhkHF1d.safetensors"},
    {"Linnow", "NIWIOv5vTi5eRMj8.safetensors"},  {"Quessa", "vjFyp2BcCyTlUmYb.safetensors"},
    {"Dorrick", "qIxlZ7Ei8KvWlyQH.safetensors"}, {"Halvin", "LMDIYE0Oa377Qh6Z.safetensors"},
};
inline constexpr std::string_view kDefaultVoice = "Arvelle";

}  // namespace kelvane_ausp
