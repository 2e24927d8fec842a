// The command line of vask-say:
//
//   vask-say --model DIR [--voice NAME] --out FILE.wav [TEXT]
//
// Options may come in any order, each once; "--name=value" works too. TEXT,
// when given, is the one argument that is not an option (use "--" before a
// text that begins with "-"); without it the text is read from standard
// input.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vask::say {

inline constexpr const char* kUsage =
    "usage: vask-say --model DIR [--voice NAME] --out FILE.wav [TEXT]\n"
    "Speaks TEXT (else standard input) into a 24000 Hz mono 32-bit float WAV file.\n"
    "The voice is one of Arvelle (the default), Tovin, Linnow, Quessa, Dorrick, Halvin.\n";

struct Args {
  std::string model;
  std::string voice = "Arvelle";
  std::string out;
  std::optional<std::string> text;  // none: read standard input
};

struct Help {};  // --help or -h

// The parsed command line (arguments after the program name), "--help", or
// a message saying what is wrong.
struct ParseError {
  std::string message;
};
std::variant<Args, Help, ParseError> parse_args(std::span<const char* const> argv);

}  // namespace vask::say
