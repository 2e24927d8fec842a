// Reading a whole file into memory.
//
//   auto text = base::read_file("config.json");
//   if (!text.ok()) return fail(std::strerror(text.error().code));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/expected.h"

namespace base {

// Why read_file failed: the errno value, and whether the file had been
// opened (a failed read) or not (a failed open).
struct FileError {
  bool opened = false;
  int code = 0;
};

// The bytes of the file at `path`, read to its end or to `max_bytes`,
// whichever comes first. Anything open() opens is read (a pipe as well as a
// file); a directory fails at the first read with EISDIR. Running out of
// memory is ENOMEM.
Expected<std::string, FileError> read_file(const std::string& path, size_t max_bytes = SIZE_MAX);

}  // namespace base
