// The phrase caches of a host: a small least-recently-used cache in memory
// and a bounded folder of raw sample files on disk that outlives the process.
//
// Key: engine voice name, "|", text. Disk file: the lower-case hex SHA-256
// of the key's UTF-8 bytes + ".f32", holding the samples as raw
// little-endian float32 without a header. Both hosts use this format, each
// in its own folder. The cached samples are levelled and at rate 1.0.
//
// Not thread-safe: the calls named "...Locked" expect the caller to hold
// the host's engine lock; writing a file into a settled folder
// (writeDiskCache, pruneDiskCache) needs no lock. Between threads and
// processes, writes go through a uniquely named hidden temporary file and a
// rename, so no reader ever sees a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace quorrel {

using Samples = std::vector<float>;
using SharedSamples = std::shared_ptr<const Samples>;

struct PhraseCacheLimits {
  int64_t maxCacheEntries = 64;
  int64_t maxDiskCacheFiles = 64;
  int64_t maxDiskCacheBytes = 67108864;  // 64 MiB
  int64_t maxCacheableSamples = 1200000;  // 50 s at 24000 Hz
  // The memory cache's bytes (samples and keys) and its largest entry, in
  // samples; none by default.
  int64_t maxMemoryCacheBytes = std::numeric_limits<int64_t>::max();
  int64_t maxMemoryEntrySamples = std::numeric_limits<int64_t>::max();
};

// The limits of a host's caches: those of the disk, and in memory at most
// 64 MiB, with nothing the disk cache would not take (over 50 s), so that
// what a host holds does not grow with the phrases it has said.
PhraseCacheLimits hostCacheLimits();

// voice + "|" + text.
std::string phraseCacheKey(std::string_view voice, std::string_view text);
// Each byte as two lower-case hex digits (base::hex_string).
std::string hexString(std::span<const uint8_t> bytes);
// The 64-character hex SHA-256 of `key`.
std::string diskKeyHex(std::string_view key);

class PhraseCache {
 public:
  // `locateFolder` is asked once, at the first disk access, for the folder
  // of the disk cache (created by it); nothing turns the disk cache off.
  PhraseCache(std::function<std::optional<std::filesystem::path>()> locateFolder,
              const platform::Clock& clock, PhraseCacheLimits limits = {});

  // The samples of `key`, touching it; nothing on a miss.
  SharedSamples lookupMemoryLocked(const std::string& key);
  // Moves `key` to the most recently used end.
  void touchMemoryCacheKeyLocked(const std::string& key);
  // Stores `samples` under `key` and evicts the least recently used keys
  // beyond the limits; samples beyond the largest entry or the byte limit
  // are not kept (nor an older entry of the key).
  void storeMemoryCacheLocked(const std::string& key, SharedSamples samples);

  // The samples of the file named `hexKey` + ".f32", refreshing its
  // modification time; nothing when the folder is off or the file missing,
  // unreadable, not a regular file of the folder's own (a link, or a file
  // with other names, is neither read nor touched), shorter than 4 bytes,
  // not a multiple of 4 bytes, or larger than the largest file ever
  // written. A file holding a sample that is not finite or beyond full
  // scale (magnitude above 1) is no hit either, and is removed.
  std::optional<Samples> readDiskCacheLocked(const std::string& hexKey);
  // Writes a result of 1 to maxCacheableSamples samples into the disk cache
  // folder, then prunes the folder. Never fails outward.
  void writeDiskCacheLocked(const std::string& hexKey, std::span<const float> samples);
  // The same into `folder`, the settled diskCacheDirLocked(), without the lock:
  // it reads nothing the lock guards, every writer has a temporary file of
  // its own, and pruning passes over files that went meanwhile (two that
  // prune at once may take a file more than needed).
  void writeDiskCache(const std::filesystem::path& folder, const std::string& hexKey,
                      std::span<const float> samples) const;
  // Removes the least recently used ".f32" files until at most
  // maxDiskCacheFiles files of at most maxDiskCacheBytes remain.
  void pruneDiskCache(const std::filesystem::path& folder) const;

  // The disk cache folder, settled at the first call.
  const std::optional<std::filesystem::path>& diskCacheDirLocked();
  // The memory keys, least recently used first.
  const std::vector<std::string>& cacheOrder() const { return cacheOrder_; }
  // The bytes the memory cache holds, as its byte limit counts them.
  int64_t memoryCacheBytes() const { return memoryBytes_; }
  const PhraseCacheLimits& limits() const { return limits_; }

 private:
  std::function<std::optional<std::filesystem::path>()> locateFolder_;
  std::optional<std::optional<std::filesystem::path>> diskCacheDir_;
  const platform::Clock& clock_;
  PhraseCacheLimits limits_;
  std::map<std::string, SharedSamples> memoryCache_;
  std::vector<std::string> cacheOrder_;
  int64_t memoryBytes_ = 0;
};

// A folder locator for PhraseCache: `base` / `relative`, created with its
// missing parents, each 0700 (a failure to create is ignored: reads then
// miss and writes fail); nothing when `base` is nothing. Cache files are
// created 0600.
std::function<std::optional<std::filesystem::path>()> phraseCacheFolder(
    std::optional<std::filesystem::path> base, std::filesystem::path relative);

}  // namespace quorrel
