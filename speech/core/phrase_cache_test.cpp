#include "speech/core/phrase_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>

#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;

using platform::testing::TempDir;

SharedSamples samplesOf(size_t n, float v = 0.25f) {
  return std::make_shared<const Samples>(n, v);
}

// A name and a number. (Written without operator+ on a literal, which
// trips a false -Wrestrict warning in GCC 12.)
std::string numbered(std::string name, int64_t i) { return name.append(std::to_string(i)); }

void writeBytes(const fs::path& p, size_t n) {
  std::ofstream(p, std::ios::binary) << std::string(n, '\x01');
}

TEST(PhraseCacheKeys, KeyAndHexFileStem) {
  EXPECT_EQ(phraseCacheKey("Arvelle", "abc"), "Arvelle|abc");
  EXPECT_EQ(diskKeyHex("Arvelle|abc"),
            "c68587515c5ee687edbb8eeea2b97ed5b3d619d3fee6684083b2665e63d29042");
  EXPECT_EQ(hexString(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(PhraseCacheMemory, EvictsTheLeastRecentlyUsedKeyBeyondSixtyFour) {
  platform::VirtualTime time;
  PhraseCache cache(nullptr, time);
  for (int i = 0; i < 64; ++i) cache.storeMemoryCacheLocked(numbered("k", i), samplesOf(1));
  ASSERT_TRUE(cache.lookupMemoryLocked("k0"));  // now the most recent
  cache.storeMemoryCacheLocked("k64", samplesOf(1));
  EXPECT_TRUE(cache.lookupMemoryLocked("k0"));
  EXPECT_FALSE(cache.lookupMemoryLocked("k1"));
  EXPECT_EQ(cache.cacheOrder().size(), 64u);
  EXPECT_EQ(cache.cacheOrder().back(), "k0");
  // Storing a key again replaces its samples and touches it.
  cache.storeMemoryCacheLocked("k2", samplesOf(3));
  EXPECT_EQ(cache.lookupMemoryLocked("k2")->size(), 3u);
  EXPECT_EQ(cache.cacheOrder().size(), 64u);
}

// With a byte limit the least recently used keys go until the samples and
// keys fit; what could never fit is not kept at all.
TEST(PhraseCacheMemory, KeepsWithinItsByteLimitAndLargestEntry) {
  platform::VirtualTime time;
  PhraseCacheLimits limits;
  limits.maxMemoryCacheBytes = 1000;
  limits.maxMemoryEntrySamples = 200;
  PhraseCache cache(nullptr, time, limits);
  cache.storeMemoryCacheLocked("k0", samplesOf(100));  // 402 bytes with its key
  cache.storeMemoryCacheLocked("k1", samplesOf(100));
  EXPECT_EQ(cache.memoryCacheBytes(), 804);
  ASSERT_TRUE(cache.lookupMemoryLocked("k0"));
  cache.storeMemoryCacheLocked("k2", samplesOf(100));  // k1 goes
  EXPECT_EQ(cache.cacheOrder(), (std::vector<std::string>{"k0", "k2"}));
  EXPECT_EQ(cache.memoryCacheBytes(), 804);

  cache.storeMemoryCacheLocked("k0", samplesOf(201));  // beyond the largest entry
  EXPECT_FALSE(cache.lookupMemoryLocked("k0"));        // its old samples went too
  EXPECT_EQ(cache.cacheOrder(), std::vector<std::string>{"k2"});
  EXPECT_EQ(cache.memoryCacheBytes(), 402);
  cache.storeMemoryCacheLocked("k2", samplesOf(200));  // replaced in place
  EXPECT_EQ(cache.memoryCacheBytes(), 802);

  PhraseCacheLimits bytesOnly;
  bytesOnly.maxMemoryCacheBytes = 1000;
  PhraseCache small(nullptr, time, bytesOnly);
  small.storeMemoryCacheLocked("big", samplesOf(300));  // 1204 bytes: never fits
  EXPECT_FALSE(small.lookupMemoryLocked("big"));
  EXPECT_EQ(small.memoryCacheBytes(), 0);
}

TEST(PhraseCacheDisk, OffWithoutAFolderAndLocatedOnce) {
  platform::VirtualTime time;
  int asked = 0;
  PhraseCache cache([&]() -> std::optional<fs::path> { ++asked; return std::nullopt; }, time);
  cache.writeDiskCacheLocked("ab", std::vector<float>(4, 1.0f));
  EXPECT_FALSE(cache.readDiskCacheLocked("ab"));
  EXPECT_EQ(asked, 1);
}

TEST(PhraseCacheDisk, WritesRawFloatsAndReadsOnlyWholeSamples) {
  TempDir dir;
  platform::VirtualTime time;
  PhraseCache cache(phraseCacheFolder(dir.path(), "app/phrases"), time);
  const std::vector<float> samples = {0.5f, -0.25f, 1.0f};
  cache.writeDiskCacheLocked("abc", samples);
  const fs::path folder = dir.path() / "app/phrases";
  EXPECT_EQ(fs::file_size(folder / "abc.f32"), 12u);
  EXPECT_EQ(cache.readDiskCacheLocked("abc"), samples);
  // Nothing but the final file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  struct Case {
    size_t bytes;
    std::optional<size_t> samples;
  };
  const Case cases[] = {{0, {}}, {3, {}}, {4, 1}, {6, {}}, {4'800'000, 1'200'000}, {4'800'004, {}}};
  for (const Case& c : cases) {
    const std::string stem = numbered("f", static_cast<int64_t>(c.bytes));
    writeBytes(folder / (stem + ".f32"), c.bytes);
    const auto got = cache.readDiskCacheLocked(stem);
    EXPECT_EQ(got ? std::optional<size_t>(got->size()) : std::nullopt, c.samples) << c.bytes;
    EXPECT_TRUE(fs::exists(folder / (stem + ".f32")));  // a bad file is left in place
  }
}

TEST(PhraseCacheDisk, WritesOnlyResultsOfOneToTheLimitOfSamples) {
  TempDir dir;
  platform::VirtualTime time;
  PhraseCache cache(phraseCacheFolder(dir.path(), "p"), time,
                    PhraseCacheLimits{.maxCacheableSamples = 10});
  cache.writeDiskCacheLocked("empty", std::vector<float>{});
  cache.writeDiskCacheLocked("over", std::vector<float>(11, 0.1f));
  cache.writeDiskCacheLocked("limit", std::vector<float>(10, 0.1f));
  EXPECT_FALSE(fs::exists(dir.path() / "p/empty.f32"));
  EXPECT_FALSE(fs::exists(dir.path() / "p/over.f32"));
  EXPECT_TRUE(fs::exists(dir.path() / "p/limit.f32"));
}

TEST(PhraseCacheDisk, PruningRemovesTheOldestFilesAndADiskHitRefreshesAFile) {
  TempDir dir;
  PhraseCache cache(phraseCacheFolder(dir.path(), "p"), platform::systemClock());
  const fs::path folder = dir.path() / "p";
  const std::vector<float> kb(256, 0.1f);  // 1 KiB
  for (int i = 0; i < 64; ++i) {
    cache.writeDiskCacheLocked(numbered("old", i), kb);
    // Files written by the cache keep the system's mtime; age them in order.
    fs::last_write_time(folder / (numbered("old", i) + ".f32"),
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // Hidden files and other extensions are neither counted nor removed.
  writeBytes(folder / ".hidden.f32", 4);
  writeBytes(folder / "notes.txt", 4);
  // A disk hit makes "old0", the oldest, the newest.
  ASSERT_TRUE(cache.readDiskCacheLocked("old0"));
  cache.writeDiskCacheLocked("new", kb);  // 65 files: the oldest goes

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 64u + 2u);
  EXPECT_TRUE(names.count("old0.f32"));
  EXPECT_FALSE(names.count("old1.f32"));
  EXPECT_TRUE(names.count("new.f32"));
  EXPECT_TRUE(names.count(".hidden.f32"));
  EXPECT_TRUE(names.count("notes.txt"));
}

TEST(PhraseCacheDisk, PruningKeepsTheFolderUnderItsByteLimit) {
  TempDir dir;
  platform::VirtualTime time;
  PhraseCache cache(phraseCacheFolder(dir.path(), "p"), time);
  const fs::path folder = dir.path() / "p";
  fs::create_directories(folder);
  // Nine sparse files of 7 MiB (63 MiB), oldest first, then a write of
  // 4.8 MB: 67.6 MiB.
  for (int i = 0; i < 9; ++i) {
    const fs::path f = folder / (numbered("big", i) + ".f32");
    std::ofstream(f).close();
    fs::resize_file(f, 7u << 20);
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(20 - i));
  }
  cache.writeDiskCacheLocked("last", std::vector<float>(1'200'000, 0.0f));
  int64_t total = 0;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    total += static_cast<int64_t>(e.file_size());
    names.insert(e.path().filename().string());
  }
  EXPECT_LE(total, int64_t{64} << 20);
  EXPECT_EQ(names.size(), 9u);
  EXPECT_FALSE(names.count("big0.f32"));
  EXPECT_TRUE(names.count("last.f32"));
}

void writeFloats(const fs::path& p, const std::vector<float>& samples) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// A cache whose folder "p" in a temporary folder exists.
struct CacheInFolder {
  CacheInFolder() { cache.diskCacheDirLocked(); }
  TempDir dir;
  platform::VirtualTime time;
  PhraseCache cache{phraseCacheFolder(dir.path(), "p"), time};
  const fs::path folder = dir.path() / "p";
};

// A file holding a sample the writer never writes (not finite, or beyond
// full scale) is a miss, and is removed so it never plays.
TEST(PhraseCacheDisk, CorruptedSamplesAreAMissAndTheFileIsRemoved) {
  CacheInFolder c;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float odd;
    bool hit;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), false},
      {kInf, false},
      {-kInf, false},
      {1e30f, false},
      {1.0001f, false},
      {-2.0f, false},
      {1.0f, true},
      {-1.0f, true},
      {std::numeric_limits<float>::denorm_min(), true},
  };
  for (const auto& k : cases) {
    writeFloats(c.folder / "k.f32", {0.25f, k.odd, -0.5f});
    EXPECT_EQ(c.cache.readDiskCacheLocked("k").has_value(), k.hit) << k.odd;
    EXPECT_EQ(fs::exists(c.folder / "k.f32"), k.hit) << k.odd;
  }
}

// An entry that is not a regular file of the folder's own (a link, a file
// with another name elsewhere, a FIFO) is a miss; it is neither read, nor
// re-timed, nor removed, and neither is what it points to.
TEST(PhraseCacheDisk, EntriesThatAreNotTheFoldersOwnFilesAreLeftAlone) {
  CacheInFolder c;
  const fs::path& folder = c.folder;
  const fs::path outside = c.dir.path() / "outside.f32";
  writeFloats(outside, {0.5f, 0.25f});
  const auto before = fs::last_write_time(outside);
  fs::create_symlink(outside, folder / "link.f32");
  fs::create_hard_link(outside, folder / "hard.f32");
  ASSERT_EQ(::mkfifo((folder / "fifo.f32").c_str(), 0600), 0);
  for (const char* entry : {"link", "hard", "fifo"}) {
    EXPECT_FALSE(c.cache.readDiskCacheLocked(entry)) << entry;
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / (std::string(entry) + ".f32")))) << entry;
  }
  EXPECT_EQ(fs::last_write_time(outside), before);
  EXPECT_EQ(fs::file_size(outside), 8u);
}

TEST(PhraseCacheDisk, TheFolderAndItsFilesAreTheUsersAlone) {
  TempDir dir;
  platform::VirtualTime time;
  PhraseCache cache(phraseCacheFolder(dir.path() / "cache", "app/phrases"), time);
  cache.writeDiskCacheLocked("k", std::vector<float>{0.5f});
  for (const char* folder : {"cache", "cache/app", "cache/app/phrases"}) {
    EXPECT_EQ(fs::status(dir.path() / folder).permissions(), fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(fs::status(dir.path() / "cache/app/phrases/k.f32").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quorrel
