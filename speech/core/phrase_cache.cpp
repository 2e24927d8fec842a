/*
 * Keeps synthesized phrases twice: in a map with a recency list, and as one raw sample file per
 * key in a folder settled at the first disk access. Memory tracks age by position in cacheOrder_,
 * the disk by modification time; a hit renews either, and a store that exceeds the limits evicts
 * from the oldest end. The two halves never call each other: the caller looks in memory first,
 * then on disk, and copies a disk hit into memory itself.
 */
#include "speech/core/phrase_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/digest.h"

namespace quorrel {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "cache files hold little-endian floats, written as they lie in memory");

namespace {

// Reads exactly `size` bytes or fails. A call interrupted by a signal is repeated; an end of file
// before the last byte, as when the file shrank after its size was taken, is a failure.
bool readAll(int fd, char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether every sample is one the writer could have written: finite and
// within full scale.
bool plausible(const Samples& samples) {
  return std::all_of(samples.begin(), samples.end(),
                     [](float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; });
}

timespec toTimespec(platform::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

PhraseCacheLimits hostCacheLimits() {
  PhraseCacheLimits limits;
  limits.maxMemoryCacheBytes = 64 << 20;
  limits.maxMemoryEntrySamples = limits.maxCacheableSamples;
  return limits;
}

// The engine names in kNeuralVoices hold no "|", so for them the first bar ends the voice and two
// different pairs cannot share a key.
std::string phraseCacheKey(std::string_view voice, std::string_view text) {
  std::string key;
  key.reserve(voice.size() + 1 + text.size());
  key.append(voice).append("|").append(text);
  return key;
}

std::string hexString(std::span<const uint8_t> bytes) { return base::hex_string(bytes); }

// The digest gives a file name of fixed length without separators, whatever the text holds: a
// phrase may contain "/" or be longer than a file name can be.
std::string diskKeyHex(std::string_view key) { return hexString(platform::sha256(key)); }

std::function<std::optional<fs::path>()> phraseCacheFolder(std::optional<fs::path> base,
                                                           fs::path relative) {
  // The closure owns both paths, and the folder is made when it is called, not here. An absolute
  // `relative` would replace the base, as operator/ does.
  return [base = std::move(base), relative = std::move(relative)]() -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    fs::path folder = *base / relative;
    (void)base::make_private_folders(folder);  // a failure shows as misses
    return folder;
  };
}

PhraseCache::PhraseCache(std::function<std::optional<fs::path>()> locateFolder,
                         const platform::Clock& clock, PhraseCacheLimits limits)
    : locateFolder_(std::move(locateFolder)), clock_(clock), limits_(limits) {}

const std::optional<fs::path>& PhraseCache::diskCacheDirLocked() {
  // The outer optional says whether the locator was asked, the inner one whether there is a
  // folder. "No folder" is therefore remembered too and not asked for again.
  if (!diskCacheDir_) diskCacheDir_.emplace(locateFolder_ ? locateFolder_() : std::nullopt);
  return *diskCacheDir_;
}

// Memory

SharedSamples PhraseCache::lookupMemoryLocked(const std::string& key) {
  auto it = memoryCache_.find(key);
  if (it == memoryCache_.end()) return nullptr;
  touchMemoryCacheKeyLocked(key);
  return it->second;
}

// Expects a key that memoryCache_ holds: an unlisted key is appended as well, and eviction
// dereferences the map entry of each key it takes from the list.
void PhraseCache::touchMemoryCacheKeyLocked(const std::string& key) {
  auto it = std::find(cacheOrder_.begin(), cacheOrder_.end(), key);
  if (it != cacheOrder_.end()) cacheOrder_.erase(it);
  cacheOrder_.push_back(key);
}

namespace {

int64_t entryBytes(const std::string& key, const Samples& samples) {
  return static_cast<int64_t>(key.size() + samples.size() * sizeof(float));
}

}  // namespace

void PhraseCache::storeMemoryCacheLocked(const std::string& key, SharedSamples samples) {
  // The older entry leaves first, so its bytes are not counted twice and a refused replacement
  // cannot leave outdated samples behind.
  if (auto old = memoryCache_.find(key); old != memoryCache_.end()) {
    memoryBytes_ -= entryBytes(key, *old->second);
    memoryCache_.erase(old);
    std::erase(cacheOrder_, key);
  }
  const int64_t bytes = entryBytes(key, *samples);
  if (static_cast<int64_t>(samples->size()) > limits_.maxMemoryEntrySamples ||
      bytes > limits_.maxMemoryCacheBytes) {
    return;
  }
  memoryCache_.emplace(key, std::move(samples));
  memoryBytes_ += bytes;
  cacheOrder_.push_back(key);
  // The new key is last in the list and fits the byte limit by itself, so the byte limit alone
  // never evicts it.
  while (static_cast<int64_t>(cacheOrder_.size()) > limits_.maxCacheEntries ||
         memoryBytes_ > limits_.maxMemoryCacheBytes) {
    const auto evicted = memoryCache_.find(cacheOrder_.front());
    memoryBytes_ -= entryBytes(evicted->first, *evicted->second);
    memoryCache_.erase(evicted);
    cacheOrder_.erase(cacheOrder_.begin());
  }
}

// Disk

std::optional<Samples> PhraseCache::readDiskCacheLocked(const std::string& hexKey) {
  const auto& folder = diskCacheDirLocked();
  if (!folder) return std::nullopt;
  const fs::path file = *folder / (hexKey + ".f32");
  // Only a regular file of the folder's own is read and touched: a link is
  // not followed, and a file with other names is left alone.
  auto fd = base::open_regular_file(file, O_RDONLY | O_NOFOLLOW);
  struct stat st{};
  // Checked on the open descriptor, so the answers hold for the very file that is read and
  // re-timed below, even if its name is replaced meanwhile.
  if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_nlink != 1) return std::nullopt;
  const int64_t bytes = st.st_size;
  if (bytes <= 3 || bytes % 4 != 0 || bytes > limits_.maxCacheableSamples * 4) return std::nullopt;

  Samples samples(static_cast<size_t>(bytes / 4));
  if (!readAll(fd->get(), reinterpret_cast<char*>(samples.data()), static_cast<size_t>(bytes))) {
    return std::nullopt;
  }
  if (!plausible(samples)) {
    ::unlink(file.c_str());  // corrupted: never a hit again
    return std::nullopt;
  }
  // Only the modification time changes: pruning sorts by it, so a hit moves the file to the young
  // end.
  const timespec times[2] = {{0, UTIME_OMIT}, toTimespec(clock_.wallNow())};
  ::futimens(fd->get(), times);  // a failure only ages the entry
  return samples;
}

void PhraseCache::writeDiskCacheLocked(const std::string& hexKey, std::span<const float> samples) {
  if (const auto& folder = diskCacheDirLocked()) writeDiskCache(*folder, hexKey, samples);
}

void PhraseCache::writeDiskCache(const fs::path& folder, const std::string& hexKey,
                                 std::span<const float> samples) const {
  const auto count = static_cast<int64_t>(samples.size());
  if (count < 1 || count > limits_.maxCacheableSamples) return;

  const fs::path final = folder / (hexKey + ".f32");
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  // An older file of the same key is replaced in one step.
  if (!platform::replaceFileAt(AT_FDCWD, final.native(), bytes, platform::ReplacedMode::kPrivate)) {
    pruneDiskCache(folder);
  }
}

void PhraseCache::pruneDiskCache(const fs::path& folder) const {
  struct Entry {
    fs::path url;
    int64_t size;
    platform::WallTime modified;
  };
  std::vector<Entry> entries;
  int64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) {
    const fs::path& p = e.path();
    const std::string name = p.filename().string();
    // Hidden names include the temporary files of writers still at work, which must not be removed
    // under them.
    if (name.empty() || name[0] == '.' || p.extension() != ".f32") continue;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const platform::WallTime modified{std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    entries.push_back({p, static_cast<int64_t>(st.st_size), modified});
    total += st.st_size;
  }
  auto count = static_cast<int64_t>(entries.size());
  auto withinLimits = [&] {
    return count <= limits_.maxDiskCacheFiles && total <= limits_.maxDiskCacheBytes;
  };
  if (withinLimits()) return;

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& e : entries) {
    if (withinLimits()) break;
    // Only a successful removal counts. Nine files of 7'340'032 bytes and a newer one of 4'800'000
    // make 70'860'288, above the default 67'108'864; removing the oldest leaves 63'520'256 and the
    // loop stops.
    if (::unlink(e.url.c_str()) == 0) {
      --count;
      total -= e.size;
    }
  }
}

}  // namespace quorrel
