/*
 * Parses the command line in one pass from left to right and stops at the first mistake or help
 * request. Local flags record which options have appeared; after the loop they tell a missing
 * required option from one that was given. The voice is never demanded, since Args starts with
 * one.
 */
#include "tools/vask_say/args.h"

#include <string_view>

namespace vask::say {

std::variant<Args, Help, ParseError> parse_args(std::span<const char* const> argv) {
  Args args;
  bool have_model = false, have_voice = false, have_out = false, options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      if (args.text) return ParseError{"more than one text argument; quote the text"};
      args.text = std::string(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Help wins over a mistake further right, but an error already met further left has returned
    // first.
    if (arg == "--help" || arg == "-h") return Help{};

    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (name == "--model") {
      target = &args.model, seen = &have_model;
    } else if (name == "--voice") {
      target = &args.voice, seen = &have_voice;
    } else if (name == "--out") {
      target = &args.out, seen = &have_out;
    } else {
      return ParseError{"unknown option " + std::string(name)};
    }
    if (*seen) return ParseError{std::string(name) + " given twice"};
    if (!value) {
      if (i + 1 >= argv.size()) return ParseError{std::string(name) + " needs a value"};
      // Steps over the value so the loop does not read it as an argument; a value may itself begin
      // with `-`.
      value = argv[++i];
    }
    if (value->empty()) return ParseError{std::string(name) + " needs a value"};
    *target = std::string(*value);
    *seen = true;
  }
  if (!have_model) return ParseError{"--model DIR is required"};
  if (!have_out) return ParseError{"--out FILE.wav is required"};
  return args;
}

}  // namespace vask::say
