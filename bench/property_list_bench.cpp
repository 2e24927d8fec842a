// Reading a property list, as every command that reads preferences, the
// registry or the speech-dispatcher record does: the binary form of the
// shapes that cost a reader most per byte, at two sizes (512 KiB and 1 MiB,
// the reader's limit; --kib=A,B names others), each against the XML form of
// the same values read in the same run.
//
//   BM_Read/<shape>/<A>/<B>
//     flat_shared    an array of one-byte references to one integer
//     wide_dict      a dictionary of distinct keys
//     integers       an array of the integers 0 to N - 1
//     deep_wide      arrays nested as deep as the reader follows (32), each
//                    holding integers beside the next
//     ascii_strings  an array of long ASCII strings
//     utf16_strings  an array of long strings of characters beyond ASCII,
//                    some beyond U+FFFF
//     small_dicts    an array of dictionaries of four keys
//
// Figures, at the larger size unless named "_small": "ns_per_byte" of the
// binary form; "large_vs_small", its time per byte at B against A (target:
// at most 2.5, the reading is linear in the size); "vs_xml" and
// "vs_xml_small", the binary form's time against the XML form's of the same
// values (target: at most 3). Each time is the best of the iterations.
//
// Reading the binary form to write it back (limits.writtenBackWithin, with
// every top-level key asked whether it is replaced), as the preference
// store does before it merges a change:
//
//   BM_ReadToWriteBack/<shape>/<A>/<B>
//
// Figures: "vs_plain", its time against a plain read of the same list
// (target: at most 1.5); "large_vs_small", as above (target: at most 2.5).
//
// The allocator keeps the memory of one read for the next (no mmap, no
// trimming), so the figures are the readers' own work: the first touch of
// fresh pages, which a process pays once per page whatever it reads, would
// otherwise count at 1 MiB (a tree past glibc's largest mmap threshold)
// and not at 512 KiB.
//
// Reading a binary preference domain a key at a time, as the preference
// store does: the file is read and measured whole, then every key's value
// is built (as a change is stored; a command that only reads builds fewer).
// flat_shared, integers and small_dicts, each the one value of its domain,
// and wide_dict as the domain itself (a value for each of its many keys):
//
//   BM_ReadByKey/<shape>/<A>/<B>
//
// Figures: "vs_plain", its time against reading the same file whole
// (target: at most 1.5); "large_vs_small", as above (target: at most 2.5).
//
// Rewriting a preference domain whose value would be far larger than the
// file limit (1 MiB), as a binary file of shared strings reads:
//
//   BM_RefusedWrite/<shape>/<form>
//     long_strings   1,000 strings of 64 KiB (64 MiB of text)
//     short_strings  1,040,000 strings of 60 bytes (62 MiB of text)
//
// Figure: "vs_written", the time of the refused write against the time to
// write the same shape just within the limit (target: at most 1.5; a writer
// that wrote the whole value before it compared its size with the limit
// would take about 60 times as long).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/property_list.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::PropertyListForm;
using platform::PropertyValue;

struct Forms {
  std::string binary;
  std::string xml;
};

std::string bigEndian(uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string encoded(const PropertyValue& value, PropertyListForm form) {
  auto bytes = platform::encodePropertyList(value, form);
  if (!bytes) {
    std::fprintf(stderr, "property_list_bench: %s\n", bytes.error().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// `count` one-byte references to one integer: the list's own writer never
// shares an object, so this one is laid out by hand.
Forms flatShared(size_t bytes) {
  constexpr size_t kOverhead = 8 + 10 + 2 + 2 * 4 + 32;
  const size_t count = bytes - kOverhead;
  std::string list = "bplist00";
  list += "\xAF\x13" + bigEndian(count, 8);
  list.append(count, '\x01');
  const size_t integer = list.size();
  list += std::string("\x10\x00", 2);
  const size_t table = list.size();
  list += bigEndian(8, 4) + bigEndian(integer, 4);
  list.append(6, '\0');
  list += std::string("\x04\x01", 2);  // offset and reference widths
  list += bigEndian(2, 8) + bigEndian(0, 8) + bigEndian(table, 8);
  return {list, encoded(PropertyValue::Array(count, int64_t{0}), PropertyListForm::kXml)};
}

// `flatShared` as the one value of a domain: {"k": [0, 0, ...]}.
std::string flatSharedDomain(size_t bytes) {
  constexpr size_t kOverhead = 8 + 3 + 2 + 10 + 2 + 4 * 4 + 32;
  const size_t count = bytes - kOverhead;
  std::string list = "bplist00";
  list += "\xD1\x01\x02";
  const size_t key = list.size();
  list += "\x51k";
  const size_t array = list.size();
  list += "\xAF\x13" + bigEndian(count, 8);
  list.append(count, '\x03');
  const size_t integer = list.size();
  list += std::string("\x10\x00", 2);
  const size_t table = list.size();
  list += bigEndian(8, 4) + bigEndian(key, 4) + bigEndian(array, 4) + bigEndian(integer, 4);
  list.append(6, '\0');
  list += std::string("\x04\x01", 2);  // offset and reference widths
  list += bigEndian(4, 8) + bigEndian(0, 8) + bigEndian(table, 8);
  return list;
}

// The value of `count` items of a shape the writer lays out itself.
using Shape = std::function<PropertyValue(size_t count)>;

// The value of `shape` with as many items as keep its binary form within
// `bytes`, in both forms.
Forms written(const Shape& shape, size_t bytes) {
  const auto binarySize = [&](size_t count) {
    return encoded(shape(count), PropertyListForm::kBinary).size();
  };
  const size_t base = binarySize(1024);
  const double perItem = static_cast<double>(binarySize(2048) - base) / 1024;
  size_t count = 1024 + static_cast<size_t>(static_cast<double>(bytes - std::min(bytes, base)) / perItem);
  while (count > 1 && binarySize(count) > bytes) count = count * 99 / 100;
  const PropertyValue value = shape(count);
  return {encoded(value, PropertyListForm::kBinary), encoded(value, PropertyListForm::kXml)};
}

PropertyValue wideDict(size_t count) {
  PropertyValue::Dict dict;
  for (size_t i = 0; i < count; ++i) dict.emplace("key" + std::to_string(i), int64_t(i % 7));
  return dict;
}

PropertyValue integers(size_t count) {
  PropertyValue::Array array;
  for (size_t i = 0; i < count; ++i) array.emplace_back(static_cast<int64_t>(i));
  return array;
}

PropertyValue smallDicts(size_t count) {
  PropertyValue::Array array;
  for (size_t i = 0; i < count; ++i) {
    array.emplace_back(PropertyValue::Dict{{"name", int64_t(i % 7)},
                                           {"size", true},
                                           {"kind", int64_t{2}},
                                           {"date", int64_t{3}}});
  }
  return array;
}

PropertyValue deepWide(size_t count) {
  constexpr int kLevels = 32;
  PropertyValue inner = PropertyValue::Array{};
  for (int level = 0; level < kLevels; ++level) {
    PropertyValue::Array array{inner};
    for (size_t i = 0; i < count / kLevels; ++i) array.emplace_back(static_cast<int64_t>(i));
    inner = std::move(array);
  }
  return inner;
}

// `count` pieces of text, in strings of 4,096 pieces.
PropertyValue strings(size_t count, const std::string& piece) {
  constexpr size_t kPerString = 4096;
  PropertyValue::Array array;
  for (size_t done = 0; done < count; done += kPerString) {
    std::string s;
    for (size_t i = done; i < std::min(count, done + kPerString); ++i) s += piece;
    array.emplace_back(std::move(s));
  }
  return array;
}

struct NamedShape {
  const char* name;
  std::function<Forms(size_t bytes)> make;
};

const NamedShape kShapes[] = {
    {"flat_shared", flatShared},
    {"wide_dict", [](size_t bytes) { return written(wideDict, bytes); }},
    {"integers", [](size_t bytes) { return written(integers, bytes); }},
    {"deep_wide", [](size_t bytes) { return written(deepWide, bytes); }},
    {"ascii_strings", [](size_t bytes) {
       return written([](size_t count) { return strings(count, "plain text "); }, bytes);
     }},
    {"utf16_strings", [](size_t bytes) {
       // é, 中 and an emoji (a surrogate pair in UTF-16).
       return written([](size_t count) { return strings(count, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 "); },
                      bytes);
     }},
    {"small_dicts", [](size_t bytes) { return written(smallDicts, bytes); }},
};

// Seconds to read `bytes`, to write them back when `writtenBack`; stops the
// run when they are refused.
double readSeconds(benchmark::State& state, const std::string& bytes, bool writtenBack = false) {
  // The XML forms of these values are larger than the reader's limit.
  constexpr size_t kLimit = size_t{1} << 30;
  platform::PropertyListLimits limits{.maxBytes = kLimit};
  if (writtenBack) {
    limits.writtenBackWithin = kLimit;
    limits.replaced = [](const std::string& key) { return key.empty(); };
  }
  const Clock::time_point start = Clock::now();
  auto value = platform::readPropertyList(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), limits);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!value) state.SkipWithError(value.error().c_str());
  benchmark::DoNotOptimize(value);
  return seconds;
}

void BM_Read(benchmark::State& state, const NamedShape& shape, size_t smallBytes, size_t largeBytes) {
  const Forms small = shape.make(smallBytes);
  const Forms large = shape.make(largeBytes);
  double best[4] = {1e300, 1e300, 1e300, 1e300};  // binary small, large; XML small, large
  for (auto _ : state) {
    const double times[4] = {readSeconds(state, small.binary), readSeconds(state, large.binary),
                             readSeconds(state, small.xml), readSeconds(state, large.xml)};
    for (int i = 0; i < 4; ++i) best[i] = std::min(best[i], times[i]);
    state.SetIterationTime(times[1]);
  }
  const auto perByte = [](double seconds, const std::string& bytes) {
    return 1e9 * seconds / static_cast<double>(bytes.size());
  };
  state.counters["binary_bytes"] = static_cast<double>(large.binary.size());
  state.counters["xml_bytes"] = static_cast<double>(large.xml.size());
  state.counters["ns_per_byte_small"] = perByte(best[0], small.binary);
  state.counters["ns_per_byte"] = perByte(best[1], large.binary);
  state.counters["large_vs_small"] = perByte(best[1], large.binary) / perByte(best[0], small.binary);
  state.counters["vs_xml_small"] = best[0] / best[2];
  state.counters["vs_xml"] = best[1] / best[3];
}

void BM_ReadToWriteBack(benchmark::State& state, const NamedShape& shape, size_t smallBytes,
                        size_t largeBytes) {
  const std::string small = shape.make(smallBytes).binary;
  const std::string large = shape.make(largeBytes).binary;
  double best[3] = {1e300, 1e300, 1e300};  // small, large; large read plainly
  for (auto _ : state) {
    const double times[3] = {readSeconds(state, small, true), readSeconds(state, large, true),
                             readSeconds(state, large)};
    for (int i = 0; i < 3; ++i) best[i] = std::min(best[i], times[i]);
    state.SetIterationTime(times[1]);
  }
  state.counters["vs_plain"] = best[1] / best[2];
  state.counters["large_vs_small"] = (best[1] / static_cast<double>(large.size())) /
                                     (best[0] / static_cast<double>(small.size()));
}

// The domains of BM_ReadByKey: its binary form in bytes.
struct DomainShape {
  const char* name;
  std::function<std::string(size_t bytes)> make;
};

// `shape` as the one value of a domain.
Shape underOneKey(Shape shape) {
  return [shape](size_t count) { return PropertyValue(PropertyValue::Dict{{"k", shape(count)}}); };
}

const DomainShape kDomainShapes[] = {
    {"flat_shared", flatSharedDomain},
    {"wide_dict", [](size_t bytes) { return written(wideDict, bytes).binary; }},
    {"integers", [](size_t bytes) { return written(underOneKey(integers), bytes).binary; }},
    {"small_dicts", [](size_t bytes) { return written(underOneKey(smallDicts), bytes).binary; }},
};

// Seconds to read the domain in `file` whole, or a key at a time when
// `byKey`; stops the run when it is refused.
double readFileSeconds(benchmark::State& state, const std::filesystem::path& file, bool byKey) {
  const platform::PropertyListLimits limits{.maxBytes = size_t{1} << 30};
  const Clock::time_point start = Clock::now();
  if (byKey) {
    auto read = platform::readLazyPropertyListFile(file, limits);
    auto values = read ? std::move(read->values).take()
                       : base::unexpected(read.error().message());
    if (!values) state.SkipWithError(values.error().c_str());
    benchmark::DoNotOptimize(values);
  } else {
    auto read = platform::readPropertyListFile(file, limits);
    if (!read) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadByKey(benchmark::State& state, const DomainShape& shape, size_t smallBytes,
                  size_t largeBytes) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string stem = "property_list_bench." + std::to_string(::getpid());
  const std::filesystem::path small = folder / (stem + ".small");
  const std::filesystem::path large = folder / (stem + ".large");
  std::ofstream(small, std::ios::binary) << shape.make(smallBytes);
  std::ofstream(large, std::ios::binary) << shape.make(largeBytes);
  double best[3] = {1e300, 1e300, 1e300};  // small, large; large read whole
  for (auto _ : state) {
    const double times[3] = {readFileSeconds(state, small, true),
                             readFileSeconds(state, large, true),
                             readFileSeconds(state, large, false)};
    for (int i = 0; i < 3; ++i) best[i] = std::min(best[i], times[i]);
    state.SetIterationTime(times[1]);
  }
  state.counters["vs_plain"] = best[1] / best[2];
  state.counters["large_vs_small"] =
      (best[1] / static_cast<double>(std::filesystem::file_size(large))) /
      (best[0] / static_cast<double>(std::filesystem::file_size(small)));
  std::filesystem::remove(small);
  std::filesystem::remove(large);
}

struct WriteShape {
  const char* name;
  size_t length;  // of each string
  size_t count;   // of strings, as the file holds them shared
};

const WriteShape kWriteShapes[] = {
    {"long_strings", 65536, 1000},
    {"short_strings", 60, 1040000},
};

PropertyValue::Dict domainOf(const WriteShape& shape, size_t count) {
  return {{"Big", PropertyValue::Array(count, std::string(shape.length, 'a'))}};
}

void BM_RefusedWrite(benchmark::State& state, const WriteShape& shape, PropertyListForm form) {
  const platform::PropertyListLimits limits;  // the file limit, 1 MiB
  const PropertyValue::Dict refused = domainOf(shape, shape.count);
  // As many strings as the form of the same shape holds within the limit.
  const auto fits = [&](size_t count) {
    return encoded(domainOf(shape, count), form).size() <= limits.maxBytes;
  };
  size_t within = 1, past = 2;
  while (fits(past)) within = std::exchange(past, past * 2);
  while (past - within > 1) {
    const size_t middle = within + (past - within) / 2;
    (fits(middle) ? within : past) = middle;
  }
  const PropertyValue written = domainOf(shape, within);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("property_list_bench." + std::to_string(::getpid()));
  double best[2] = {1e300, 1e300};  // refused, written
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const platform::SaveResult result = platform::writePropertyListFile(file, refused, form, limits);
    const double refusedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result) state.SkipWithError("the value was written");
    start = Clock::now();
    benchmark::DoNotOptimize(platform::encodePropertyList(written, form));
    const double writtenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    best[0] = std::min(best[0], refusedSeconds);
    best[1] = std::min(best[1], writtenSeconds);
    state.SetIterationTime(refusedSeconds);
  }
  std::filesystem::remove(file);
  state.counters["vs_written"] = best[0] / best[1];
}

// The two sizes in KiB: --kib=A,B, else 512 and 1024.
std::pair<size_t, size_t> sizesOf(int argc, char** argv) {
  std::pair<size_t, size_t> kib{512, 1024};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--kib=", 6) == 0) {
      char* end = nullptr;
      kib.first = std::strtoul(argv[i] + 6, &end, 10);
      if (*end == ',') kib.second = std::strtoul(end + 1, nullptr, 10);
    }
  }
  return kib;
}

// Registers `run` for each of `shapes` at the two sizes (in KiB), as
// "<bench>/<shape>/<small>/<large>".
template <class Shapes, class Run>
void registerAtTwoSizes(const char* bench, const Shapes& shapes, Run run, size_t small,
                        size_t large) {
  for (const auto& shape : shapes) {
    const std::string name = std::string(bench) + "/" + shape.name + "/" + std::to_string(small) +
                             "/" + std::to_string(large);
    benchmark::RegisterBenchmark(name.c_str(), run, shape, small << 10, large << 10)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  const auto [small, large] = sizesOf(argc, argv);
  registerAtTwoSizes("BM_Read", kShapes, BM_Read, small, large);
  registerAtTwoSizes("BM_ReadToWriteBack", kShapes, BM_ReadToWriteBack, small, large);
  registerAtTwoSizes("BM_ReadByKey", kDomainShapes, BM_ReadByKey, small, large);
  for (const WriteShape& shape : kWriteShapes) {
    for (const auto& [form, formName] : {std::pair{PropertyListForm::kBinary, "binary"},
                                         std::pair{PropertyListForm::kXml, "xml"}}) {
      const std::string name = std::string("BM_RefusedWrite/") + shape.name + "/" + formName;
      benchmark::RegisterBenchmark(name.c_str(), BM_RefusedWrite, shape, form)
          ->Iterations(5)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
