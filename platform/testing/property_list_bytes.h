// Property lists for tests, made and read apart from the code under test:
// binary lists built object by object, and Python's plistlib (where python3
// is installed) as another program that reads what the programs write.
//
//   const std::string list = binaryPropertyList({"\xA1" + bigEndianBytes(1, 4), "\x51x"});
//   if (const auto python = python3Path()) {
//     const ProgramRun run = plistlibRewrite(*python, file);   // run.out: binary form
//   }
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/run_program.h"

namespace platform::testing {

// `v` in `width` big-endian bytes.
inline std::string bigEndianBytes(uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A binary property list of encoded `objects` with four-byte offsets and
// references; object 0 is the top level.
inline std::string binaryPropertyList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t table = out.size();
  for (size_t offset : offsets) out += bigEndianBytes(offset, 4);
  out.append(6, '\0');
  out.append({4, 4});  // offset and reference widths
  out += bigEndianBytes(objects.size(), 8);
  out += bigEndianBytes(0, 8);  // the top level
  out += bigEndianBytes(table, 8);
  return out;
}

// A string object of `length` bytes 'a', its count in an integer object.
inline std::string longAsciiObject(uint32_t length) {
  return "\x5F\x12" + bigEndianBytes(length, 4) + std::string(length, 'a');
}

// A binary domain {"Big": [S, S, ...], "Keep": true} whose array holds
// `count` references to one string S of `length` bytes, as writers that
// share equal values lay it out: a file of about 4 * count + length bytes
// that every reference expands to a copy of S.
inline std::string sharedStringDomain(uint32_t count, uint32_t length) {
  std::string big = "\xAF\x12" + bigEndianBytes(count, 4);
  for (uint32_t i = 0; i < count; ++i) big += bigEndianBytes(5, 4);
  return binaryPropertyList({"\xD2" + bigEndianBytes(1, 4) + bigEndianBytes(2, 4) +
                                 bigEndianBytes(3, 4) + bigEndianBytes(4, 4),
                             "\x53" "Big", "\x54" "Keep", big, "\x09", longAsciiObject(length)});
}

// python3 on the search path; nothing when it is not installed.
inline std::optional<std::filesystem::path> python3Path() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(0, colon)) / "python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
  }
  return std::nullopt;
}

// Python's plistlib reads the property list in `file` and writes what it
// read, in the binary form, to standard output; status 0 when it read it.
inline ProgramRun plistlibRewrite(const std::filesystem::path& python,
                                  const std::filesystem::path& file) {
  constexpr char kScript[] =
      "import plistlib, sys\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    value = plistlib.load(f)\n"
      "sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=True))\n";
  return runProgram({python.string(), "-c", kScript, file.string()}, environmentWith({}, {}));
}

}  // namespace platform::testing
