/*
 * Loads a binary double-array trie with its replacement strings and looks up text in it. parse
 * checks the sizes and the strings' encoding but not the links between units, so transform
 * bounds-checks each step of its walk. The views transform returns point into the map's own
 * strings and must not outlive it. decode_base64 is a separate helper that shares no state with
 * the map.
 */
#include "tokenizer/precompiled.h"

#include "base/utf8.h"
#include "tokenizer/unicode.h"

namespace tokenizer {

Result<CharsMap> CharsMap::parse(std::string_view blob) {
  CharsMap m;
  if (blob.empty()) return m;
  // Assembles the value byte by byte, so neither alignment nor the host's byte order matters. The
  // caller must make sure that off + 3 is inside the blob.
  auto u32_at = [&](size_t off) {
    return uint32_t(uint8_t(blob[off])) | uint32_t(uint8_t(blob[off + 1])) << 8 |
           uint32_t(uint8_t(blob[off + 2])) << 16 | uint32_t(uint8_t(blob[off + 3])) << 24;
  };
  if (blob.size() < 4) return base::unexpected(Error::invalid_file("precompiled_charsmap is truncated"));
  size_t trie_bytes = u32_at(0);
  size_t units = trie_bytes / 4;
  // The subtraction relies on the size check above; without it a blob under 4 bytes would wrap
  // round to a huge limit.
  if (units > (blob.size() - 4) / 4) {
    return base::unexpected(Error::invalid_file("precompiled_charsmap: trie size " + std::to_string(trie_bytes) +
                                                " exceeds the data (" + std::to_string(blob.size()) + " bytes)"));
  }
  m.units_.resize(units);
  for (size_t i = 0; i < units; ++i) m.units_[i] = u32_at(4 + 4 * i);
  m.strings_ = std::string(blob.substr(4 + 4 * units));
  if (!base::utf8::is_valid(m.strings_)) {
    return base::unexpected(Error::invalid_file("precompiled_charsmap: replacement strings are not valid UTF-8"));
  }
  return m;
}

std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  auto has_leaf = [](uint32_t u) { return ((u >> 8) & 1) != 0; };
  auto value = [](uint32_t u) { return u & 0x7FFFFFFFu; };
  // Keeps the top bit along with the low byte, so a unit with that bit set never equals an input
  // byte.
  auto label = [](uint32_t u) { return u & 0x800000FFu; };
  // Bit 9 scales the offset by 256: 0x400 gives 1, 0x600 gives 1 << 8 = 256.
  auto offset = [](uint32_t u) { return size_t(u >> 10) << ((u & 0x200) >> 6); };
  size_t pos = offset(units_[0]);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) return std::nullopt;
    uint32_t unit = units_[pos];
    if (label(unit) != c) return std::nullopt;
    pos ^= offset(unit);
    // A key ends here; its value sits at the offset just applied. Returning at once is what makes
    // the shortest key win.
    if (has_leaf(unit)) {
      if (pos >= units_.size()) return std::nullopt;
      size_t index = value(units_[pos]);
      // A replacement must start on a character boundary inside the strings.
      if (index >= strings_.size() || (static_cast<unsigned char>(strings_[index]) & 0xC0) == 0x80) {
        return std::nullopt;
      }
      size_t stop = strings_.find('\0', index);
      if (stop == std::string::npos) stop = strings_.size();
      return std::string_view(strings_).substr(index, stop - index);
    }
  }
  return std::nullopt;
}

Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return base::unexpected(Error::invalid_file("invalid base64 data"));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // At most one byte is ready per character. "TQ" gives 19 and 16, so acc is 1232 with 12 bits;
    // shifting out 4 leaves 77, "M".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftovers of 2 or 4 bits are normal padding; 6 means a lone final character, too little for a
  // byte.
  if (bits >= 6) return base::unexpected(Error::invalid_file("invalid base64 data (truncated)"));
  return out;
}

}  // namespace tokenizer
