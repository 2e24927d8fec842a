// The layout of the binary form ("bplist00"), which its reader and its
// writer share: a header, the objects, a table of their offsets, and a
// trailer that gives the widths of offsets and references, the number of
// objects, the top-level object and where the table begins. Each object
// begins with a marker: its kind in the high four bits, a size or count in
// the low four.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::plist_forms::binary {

inline constexpr char kMagic[] = "bplist00";
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kTrailerSize = 32;

enum Kind : uint8_t {
  kSimple = 0x0,  // kFalse, kTrue
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAscii = 0x5,
  kUtf16 = 0x6,
  kUid = 0x8,
  kArray = 0xA,
  kSet = 0xC,
  kDict = 0xD,  // its keys' references, then its values'
};
inline constexpr uint8_t kFalse = 0x08;
inline constexpr uint8_t kTrue = 0x09;
inline constexpr uint8_t kDateMarker = 0x33;      // then the big-endian 64-bit float
inline constexpr uint8_t kUnsignedMarker = 0x14;  // then 16 big-endian bytes
inline constexpr uint8_t kCountFollows = 0x0F;    // the count follows as an integer object

// The big-endian number in the `width` (at most 8) bytes at `p`.
inline uint64_t bigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace platform::plist_forms::binary
