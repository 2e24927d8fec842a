// Arbitrary bytes as a voice file: loading returns an embedding or an error,
// never crashes; the same bytes as a header go through the extension check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vask/src/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vask_voice_fuzz_" + std::to_string(::getpid()) + ".safetensors";
  static const tensor::Linear proj = [] {
    auto w = tensor::Tensor::from_data(tensor::Shape{3, 2}, std::vector<float>{1, 0, 0, 1, 1, 1});
    return *tensor::Linear::from_f32(*w);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const std::vector<std::string> accepted{"q8"};
  auto emb = vask::loader::load_voice_emb(path, accepted, &proj);
  if (!emb.ok()) (void)emb.error().to_string();
  auto no_proj = vask::loader::load_voice_emb(path, std::nullopt, nullptr);
  if (!no_proj.ok()) (void)no_proj.error().to_string();
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  (void)vask::loader::check_model_ext(header, "fuzz", accepted);
  return 0;
}
