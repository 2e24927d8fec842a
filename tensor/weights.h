// The weight store: named tensors of one weights file, fetched on demand.
//
// A WeightStore is the table of a GGUF or safetensors file (name -> element
// type, row-major shape, data location) plus the set of names fetched so
// far. Opening reads only the table; data is read when a tensor is fetched
// (GGUF: positioned reads of the open file; safetensors: out of a read-only
// mapping). Stores are shared through shared_ptr; WeightPath adds a dotted
// name prefix:
//
//   ASSIGN_OR_RETURN(auto store, WeightStore::open_gguf(path, rename));
//   WeightPath root(store);
//   WeightPath attn = root.pp("layers").pp(3).pp("self_attn");
//   ASSIGN_OR_RETURN(Tensor w, attn.get("in_proj.weight", {3 * d, d}));
//   ...
//   RETURN_IF_ERROR(store->check_all_used(is_excused));
//
// Every method may be called from several threads at once. Fetched tensors
// do not refer back to the store or the file: they hold copies in memory of
// this process, so changing, truncating or removing the file afterwards
// changes nothing they hold. A GGUF store reads the tensors it returns as
// stored (float or raw blocks) into one block of memory reserved for the
// whole file (see MemoryBlock), so loading a model takes a few hundred page
// mappings rather than one per page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace tensor {

class ReadOnlyFile;
class MappedFile;
class MemoryBlock;

// A stored tensor's bytes as they are in the file: `nbytes` bytes at `data`,
// the packed elements or blocks of `type`, rows along the last dimension of
// `shape`; a copy in memory, 64-byte aligned and followed by 64 readable
// bytes. Never written.
struct RawTensor {
  DType type;
  Shape shape;
  std::shared_ptr<const uint8_t> data;
  int64_t nbytes = 0;

  std::span<const uint8_t> bytes() const { return {data.get(), static_cast<size_t>(nbytes)}; }
};

// Tensors whose bytes a store left in its file when they were fetched (see
// WeightStore::defer): their memory is reserved and their bytes were
// fingerprinted, and load() reads them when they are first needed.
class DeferredWeights {
 public:
  ~DeferredWeights();
  DeferredWeights(const DeferredWeights&) = delete;
  DeferredWeights& operator=(const DeferredWeights&) = delete;

  // Reads the bytes into the tensors' memory the first time; later calls
  // return at once. Fails, to be tried again later, with "the weights file
  // {path} has changed since it was loaded; load it again to use these
  // weights" when the file (the one opened, even if renamed or removed
  // since) no longer holds the fingerprinted bytes, or with a read error.
  // Any thread may call it; the tensors must not be read before it
  // succeeds.
  Status load() const;

 private:
  friend class WeightStore;
  struct Range {
    std::shared_ptr<uint8_t> dst;  // where the bytes go; keeps the block alive
    const MemoryBlock* block;      // holding dst
    uint64_t block_offset;         // of dst in the block
    uint64_t offset;               // in the file
    uint64_t nbytes;
    std::vector<size_t> hashes;    // per piece, taken at the fetch
  };
  DeferredWeights(std::string path, std::shared_ptr<const ReadOnlyFile> file,
                  std::vector<std::string> prefixes);
  bool covers(std::string_view name) const;
  Status add(Range range);

  const std::string path_;
  const std::shared_ptr<const ReadOnlyFile> file_;
  const std::vector<std::string> prefixes_;
  mutable std::mutex mu_;
  std::vector<Range> ranges_;    // guarded by mu_
  mutable bool loaded_ = false;  // guarded by mu_
};

class WeightStore {
 public:
  enum class Format { kGguf, kSafetensors };

  // Maps a name as stored in the file to the name to keep it under, or to
  // nullopt to leave the tensor out of the store.
  using Rename = std::function<std::optional<std::string>(const std::string&)>;
  // Says whether an unfetched name is acceptable to check_all_used.
  using Excuse = std::function<bool(std::string_view)>;

  // Opens a GGUF file and reads its tensor table through an 8192-byte
  // buffer; the file stays open for the store's life (not the tensors'). Fails with the I/O
  // error of the open, with a message error for a malformed file (wrapped
  // with the path), or when two stored names rename to the same name.
  static Result<std::shared_ptr<WeightStore>> open_gguf(const std::string& path,
                                                        const Rename& rename = nullptr);
  // The same over a file the caller opened; `path` names it in messages.
  static Result<std::shared_ptr<WeightStore>> open_gguf(std::unique_ptr<ReadOnlyFile> file,
                                                        const std::string& path,
                                                        const Rename& rename = nullptr);
  // Maps a safetensors file read-only and parses its header; the mapping
  // stays for the store's life. Failures as for open_gguf.
  static Result<std::shared_ptr<WeightStore>> open_safetensors(const std::string& path,
                                                               const Rename& rename = nullptr);

  ~WeightStore();
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  Format format() const { return format_; }

  // Probes; none of them counts as a fetch.
  bool contains(std::string_view name) const;
  std::optional<Shape> shape(std::string_view name) const;
  // The library element type of a stored tensor; nullopt when absent, or for
  // a safetensors type the library has no equivalent for (U8, BOOL, ...).
  std::optional<DType> dtype(std::string_view name) const;
  // Every name in the store, in byte order.
  std::vector<std::string> names() const;

  // Fetches a tensor as f32, converted from its stored type (f16, bf16, f64,
  // integers, or any block format, dequantised), and records the name as
  // used. Fails with "tensor '{name}' not found", with a read error, or with
  // "shape mismatch for tensor '{name}': expected {expected}, found {stored}"
  // (shapes written as "[2, 3]").
  Result<Tensor> get(std::string_view name, const Shape& expected) const;
  // Fetches a GGUF tensor's stored bytes and type, and records the name as
  // used. For a safetensors store the result is nullopt and nothing is
  // recorded: callers fetch the float tensor instead. Fails with
  // "tensor '{name}' not found" on a GGUF store that lacks the name.
  Result<std::optional<RawTensor>> get_raw(std::string_view name) const;

  // From now on, leaves the bytes of the float or raw tensors fetched under
  // one of `prefixes` in the file: their memory is reserved and their bytes
  // fingerprinted at the fetch, and the returned handle reads them (see
  // DeferredWeights). For weights few requests need, such as the voice
  // encoder, which only cloning a voice uses. A GGUF store only; a
  // safetensors store reads every fetch at once and returns null.
  std::shared_ptr<const DeferredWeights> defer(std::vector<std::string> prefixes);

  // Names never fetched (by get or get_raw), in byte order.
  std::vector<std::string> unused_names() const;
  // Succeeds when every unfetched name is excused; otherwise fails with
  // "{count} unused tensors {list}", the list being the unexcused names in
  // byte order, each double-quoted with escapes, inside "[" "]" and
  // separated by ", ".
  Status check_all_used(const Excuse& excused) const;

 private:
  struct Entry {
    std::optional<DType> type;  // nullopt: a safetensors type without a library equivalent
    std::string_view type_name;
    Shape shape;
    uint64_t offset;  // absolute position in the file
    uint64_t nbytes;
  };
  WeightStore() = default;
  Result<const Entry*> find_checked(std::string_view name) const;
  Status read_bytes(const Entry& e, void* dst) const;
  // A copy of a GGUF entry's bytes, aligned and padded as RawTensor says;
  // reserved only, for a deferred name.
  Result<std::shared_ptr<uint8_t>> read_copy(std::string_view name, const Entry& e) const;
  void mark_used(std::string_view name) const;

  // Fixed after construction.
  Format format_ = Format::kGguf;
  std::map<std::string, Entry, std::less<>> entries_;
  std::shared_ptr<const ReadOnlyFile> file_;  // GGUF
  std::string path_;                          // GGUF, for messages
  std::shared_ptr<MappedFile> mapping_;       // safetensors, read-only
  uint64_t arena_size_ = 0;                   // GGUF: room for every entry once

  mutable std::mutex mu_;
  mutable std::set<std::string, std::less<>> used_;  // guarded by mu_
  // Where GGUF fetches are copied to: a block reserved at the first fetch
  // (the tensors keep it alive), filled from the start.
  struct Arena {
    std::shared_ptr<MemoryBlock> block;
    uint64_t used = 0;       // bytes handed out
    uint64_t committed = 0;  // bytes whose pages are mapped
  };
  mutable std::mutex arena_mu_;
  mutable Arena arena_;                        // guarded by arena_mu_
  mutable Arena deferred_arena_;               // deferred fetches; guarded by arena_mu_
  std::shared_ptr<DeferredWeights> deferred_;  // guarded by arena_mu_
};

// A store handle plus a dotted name prefix.
class WeightPath {
 public:
  // The root path: empty prefix.
  explicit WeightPath(std::shared_ptr<WeightStore> store);

  // The path one segment down: prefix + "." + segment (just the segment at
  // the root). Indices are written in decimal.
  WeightPath pp(std::string_view segment) const;
  WeightPath pp(size_t index) const;

  const std::string& prefix() const { return prefix_; }
  // prefix + "." + leaf, or the leaf itself at the root.
  std::string full_name(std::string_view leaf) const;

  bool contains(std::string_view leaf) const;
  std::optional<Shape> shape(std::string_view leaf) const;
  Result<Tensor> get(std::string_view leaf, const Shape& expected) const;
  Result<std::optional<RawTensor>> get_raw(std::string_view leaf) const;

  WeightStore& store() const { return *store_; }
  const std::shared_ptr<WeightStore>& shared_store() const { return store_; }

 private:
  WeightPath(std::shared_ptr<WeightStore> store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}
  std::shared_ptr<WeightStore> store_;
  std::string prefix_;
};

}  // namespace tensor
