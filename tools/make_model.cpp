// make-model tiny|reference DIR [--seed N]
//
// Writes a synthetic model directory into DIR (see make_model/model_maker.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/make_model/model_maker.h"

namespace {

// The exit status 2 marks a bad command line, as opposed to the 1 that main returns when writing
// the model fails.
int usage() {
  std::fprintf(stderr, "usage: make-model tiny|reference DIR [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  vask::model_maker::Options options;
  const auto size = vask::model_maker::parse_size(argv[1]);
  if (!size) return usage();
  options.size = *size;
  if (argc == 5) {
    if (std::string_view(argv[3]) != "--seed") return usage();
    const std::string text = argv[4];
    char* end = nullptr;
    errno = 0;
    // errno is cleared first because strtoull leaves it alone on success. The checks below turn
    // away "-1", which strtoull would wrap to 2^64 - 1, "12x", where end stops at the x, and
    // values beyond 64 bits, which set ERANGE.
    const unsigned long long seed = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) return usage();
    options.seed = seed;
  }
  const tensor::Status s = vask::model_maker::write_model(argv[2], options);
  if (!s.ok()) {
    std::fprintf(stderr, "make-model: %s\n", s.error().to_string().c_str());
    return 1;
  }
  return 0;
}
