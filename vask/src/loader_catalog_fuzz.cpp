// Arbitrary bytes as a voice catalog: the reader returns entries or an error,
// and every entry it returns stays inside the catalog's folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vask/src/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = vask::loader::parse_voice_catalog(text, "cat/voices.jsonl");
  if (!entries.ok()) {
    (void)entries.error().to_string();
    return 0;
  }
  for (const vask::loader::CatalogEntry& e : *entries) {
    const std::string& p = e.path.native();
    if (p.rfind("cat/", 0) != 0 || p.find("/../") != std::string::npos) abort();
  }
  return 0;
}
