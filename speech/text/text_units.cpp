#include "speech/text/text_units.h"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace quorrel::text {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Walks `text` one code point at a time: used when the break service is not
// available.
void for_each_code_point(std::string_view text, const std::function<void(size_t, size_t)>& fn) {
  size_t i = 0;
  while (i < text.size()) {
    size_t begin = i;
    base::utf8::next_lossy(text, i);
    fn(begin, i);
  }
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t bad;
    if (const size_t n = base::utf8::decode(text, i, &c, &bad)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

std::string valid_trimmed(std::string_view text) { return std::string(trim(valid_utf8(text))); }

void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& fn,
                       size_t window) {
  if (text.empty()) return;
  if (window < 4) window = 4;  // room for the longest code point
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    for_each_code_point(text, fn);
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.size();
    const bool last = end - pos <= window;
    if (!last) {
      end = pos + window;
      while (end > pos && is_continuation(text[end])) --end;
    }
    status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data() + pos, static_cast<int64_t>(end - pos), &status);
    if (U_SUCCESS(status)) ubrk_setUText(breaks, ut, &status);
    if (U_FAILURE(status)) {
      utext_close(ut);
      for_each_code_point(text.substr(pos), [&](size_t b, size_t e) { fn(pos + b, pos + e); });
      break;
    }
    // Offsets within the window. A window's own end is a cluster boundary only
    // when it is the end of the text; otherwise the walk resumes from the last
    // boundary found before it.
    size_t done = 0;
    for (int32_t b = ubrk_next(breaks); b != UBRK_DONE; b = ubrk_next(breaks)) {
      size_t at = static_cast<size_t>(b);
      if (!last && pos + at >= end) break;
      fn(pos + done, pos + at);
      done = at;
    }
    utext_close(ut);
    if (last) break;
    if (done == 0) {  // one cluster fills the whole window
      fn(pos, end);
      done = end - pos;
    }
    pos += done;
  }
  ubrk_close(breaks);
}

int64_t count_graphemes(std::string_view text) {
  int64_t n = 0;
  for_each_grapheme(text, [&n](size_t, size_t) { ++n; });
  return n;
}

size_t spoken_cluster_length(std::string_view cluster) {
  size_t end = 0;
  for (size_t kept = 0; end < cluster.size() && kept < kMostClusterCodePoints; ++kept) {
    base::utf8::next_lossy(cluster, end);
  }
  return end;
}

std::string bounded_clusters(std::string_view text) {
  // ASCII has no cluster longer than two code points (CR LF).
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out;
  size_t copied = 0;  // text before it is in `out`, or is to be when nothing was dropped
  for_each_grapheme(text, [&](size_t begin, size_t end) {
    const size_t spoken = begin + spoken_cluster_length(text.substr(begin, end - begin));
    if (spoken == end) return;
    out.append(text.substr(copied, spoken - copied));
    copied = end;
  });
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::ascii_lower(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out;
  if (U_SUCCESS(status)) {
    out.resize(text.size() * 3 + 8);
    const int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                             static_cast<int32_t>(text.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(len) : 0);
  }
  ucasemap_close(map);
  return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace quorrel::text
