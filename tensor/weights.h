// The weight store: named tensors of one weights file, fetched on demand.
//
// A WeightStore is the table of a GGUF or safetensors file (name -> element
// type, row-major shape, data location) plus the set of names fetched so
// far. Opening reads only the table and maps the file; data is read when a
// tensor is fetched, out of the mapping (GGUF: a copy-on-write mapping,
// where tensors stored as they are used stay in place; positioned reads of
// the open file where it cannot be mapped; safetensors: a read-only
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
// do not refer back to the store: they own their data or keep the mapping
// they lie in alive. A tensor in place in the copy-on-write mapping shares
// its memory with every fetch of the same name; a write to it never reaches
// the file.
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

// A stored tensor's bytes as they are in the file: `nbytes` bytes at `data`,
// the packed elements or blocks of `type`, rows along the last dimension of
// `shape`; in place in the store's mapping of the file, or a copy. Never
// written.
struct RawTensor {
  DType type;
  Shape shape;
  std::shared_ptr<const uint8_t> data;
  int64_t nbytes = 0;

  std::span<const uint8_t> bytes() const { return {data.get(), static_cast<size_t>(nbytes)}; }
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
  // buffer; the file stays open for the store's life. Fails with the I/O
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
  // used. A GGUF f32 tensor is used in place when the mapping allows it. Fails with "tensor '{name}' not found", or with
  // "shape mismatch for tensor '{name}': expected {expected}, found {stored}"
  // (shapes written as "[2, 3]").
  Result<Tensor> get(std::string_view name, const Shape& expected) const;
  // Fetches a GGUF tensor's stored bytes and type, and records the name as
  // used. For a safetensors store the result is nullopt and nothing is
  // recorded: callers fetch the float tensor instead. Fails with
  // "tensor '{name}' not found" on a GGUF store that lacks the name.
  Result<std::optional<RawTensor>> get_raw(std::string_view name) const;

  // Maps now the pages of every mapped tensor whose name starts with
  // `prefix`, so that the first computations reading them in place do not
  // fault; pages the system cannot map now are read on first touch as
  // before. Never fails, and leaves the store unchanged.
  void populate(std::string_view prefix) const;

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
  // The entry's bytes in a copy-on-write mapping, when they are aligned for
  // every kernel and followed by the bytes SIMD tails may read; else null.
  uint8_t* in_place(const Entry& e) const;
  void mark_used(std::string_view name) const;

  // Fixed after construction.
  Format format_ = Format::kGguf;
  std::map<std::string, Entry, std::less<>> entries_;
  std::unique_ptr<ReadOnlyFile> file_;   // GGUF, when it could not be mapped
  std::shared_ptr<MappedFile> mapping_;  // copy-on-write (GGUF) or read-only (safetensors)

  mutable std::mutex mu_;
  mutable std::set<std::string, std::less<>> used_;  // guarded by mu_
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
