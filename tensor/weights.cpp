/*
 * Opens a GGUF or safetensors file, builds a map from kept names to entries, and copies or
 * converts a tensor's bytes when it is fetched. A fetch looks up the entry, checks it against the
 * request, obtains memory, reads or converts, and last records the name as used. GGUF copies are
 * carved in order from a shared reserved block, with the heap as fallback. Names covered by a
 * deferral only get room and per-piece hashes at the fetch; load() must succeed before their
 * memory is read. One mutex guards the used names, another the arenas and the deferral; the
 * entries are fixed once a store is opened.
 */
#include "tensor/weights.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "tensor/file.h"
#include "tensor/format_util.h"
#include "tensor/gguf.h"
#include "tensor/memory.h"
#include "tensor/pool.h"
#include "tensor/quant.h"
#include "tensor/safetensors.h"

namespace tensor {

namespace {

using format::quoted;

// Fetched bytes are 64-byte aligned for every kernel and followed by the
// 64 bytes SIMD tails may read past a tensor (see Storage).
constexpr uint64_t kAlign = 64;
constexpr uint64_t kTail = 64;
// Rounds up to the alignment, then adds the tail, so the next range carved from an arena starts
// aligned too: 100 bytes take 128 + 64 = 192, 64 take 128, and an empty tensor still takes 64.
uint64_t padded(uint64_t nbytes) { return (nbytes + kAlign - 1) / kAlign * kAlign + kTail; }

// Tensors are read, and fingerprinted, in pieces of this size, spread over
// the global pool: fresh memory fills several times faster from several
// threads, on virtual machines most of all.
constexpr uint64_t kPiece = uint64_t{1} << 20;
// How far ahead of the fetches the store's memory is mapped.
constexpr uint64_t kCommitStep = uint64_t{16} << 20;

// std::hash is only sure to give equal results within one run of the program, so these values can
// be compared in memory but not stored for a later run.
size_t hash_bytes(const uint8_t* p, uint64_t n) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
}

// Maps the pages of [offset, offset + n) of `block` now, a huge page per
// task, spread over the global pool.
Status commit_pieces(const MemoryBlock& block, uint64_t offset, uint64_t n) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  // The huge-page slots the range touches, the end rounded up. With offset 3 MiB and n 4 MiB,
  // first is 1 and last is 4, and the clipping below gives the pieces 3-4, 4-6 and 6-7 MiB.
  const uint64_t first = offset / kHuge, last = (offset + n + kHuge - 1) / kHuge;
  // Tasks on several threads may set this, hence the atomic. A failed piece does not stop the
  // others; the caller just gets one out-of-memory error for the whole range.
  std::atomic<bool> failed{false};
  RETURN_IF_ERROR(Pool::global().parallel_for(static_cast<int64_t>(last - first), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const uint64_t from = std::max(offset, (first + static_cast<uint64_t>(i)) * kHuge);
      const uint64_t to = std::min(offset + n, (first + static_cast<uint64_t>(i) + 1) * kHuge);
      if (!block.commit(from, to - from).ok()) failed = true;
    }
  }));
  if (failed) return out_of_memory(n);
  return {};
}

// Reads [offset, offset + n) of `file` piece by piece: into dst when given
// (committing the pages of `block` at `block_offset` first, when given),
// else through scratch memory; with `hashes`, stores the hash of every
// piece there.
Status read_pieces(const ReadOnlyFile& file, uint64_t offset, uint64_t n, uint8_t* dst,
                   const MemoryBlock* block, uint64_t block_offset, std::vector<size_t>* hashes) {
  // Rounded up, so 2.5 MiB makes three pieces, the last of 0.5 MiB.
  const int64_t pieces = static_cast<int64_t>((n + kPiece - 1) / kPiece);
  // Sized before the tasks start: each one then writes only its own slot, which needs no lock and
  // no reallocation.
  if (hashes) hashes->assign(static_cast<size_t>(pieces), 0);
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  auto read_one = [&](int64_t i) -> Status {
    const uint64_t at = static_cast<uint64_t>(i) * kPiece;
    const uint64_t len = std::min(kPiece, n - at);
    uint8_t* into = dst ? dst + at : nullptr;
    ScratchBuffer scratch;
    // With no destination the bytes are needed only for their hash, so each piece gets its own
    // scratch buffer, released when the piece is done.
    if (into == nullptr) {
      ASSIGN_OR_RETURN(scratch, ScratchBuffer::of(static_cast<size_t>(len)));
      into = static_cast<uint8_t*>(scratch.data());
    } else if (block != nullptr) {
      // Must come before the read, which writes into these pages.
      RETURN_IF_ERROR(block->commit(block_offset + at, len));
    }
    RETURN_IF_ERROR(file.read_at(offset + at, into, static_cast<size_t>(len)));
    if (hashes) (*hashes)[static_cast<size_t>(i)] = hash_bytes(into, len);
    return {};
  };
  RETURN_IF_ERROR(Pool::global().parallel_for(pieces, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      Status st = read_one(i);
      if (!st.ok()) {
        // Keeps one error, the first to get here, and ends only this task's range; pieces in other
        // tasks may still be read, so after a failure dst can be partly filled.
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = std::move(st).error();
        return;
      }
    }
  }));
  if (first) return base::unexpected(std::move(*first));
  return {};
}

std::string not_found(std::string_view name) { return "tensor " + quoted(name) + " not found"; }

// A double-quoted string with escapes for quotes, backslashes and control
// characters.
void put_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Fetched tensors share the block and can outlive the store, so the unclaimed tail is given back
// here rather than with the last tensor. With 20 MiB used and 32 MiB committed, 12 MiB are
// discarded. The deferred arena is never committed ahead and has no such tail.
WeightStore::~WeightStore() {
  // Pages mapped ahead that no fetch took.
  if (arena_.block && arena_.committed > arena_.used)
    arena_.block->discard(arena_.used, arena_.committed - arena_.used);
}

Result<std::shared_ptr<WeightStore>> WeightStore::open_gguf(const std::string& path,
                                                            const Rename& rename) {
  auto file = ReadOnlyFile::open(path);
  if (!file.ok()) return base::unexpected(Error::with_path(path, std::move(file).error()));
  return open_gguf(std::move(*file), path, rename);
}

Result<std::shared_ptr<WeightStore>> WeightStore::open_gguf(std::unique_ptr<ReadOnlyFile> file,
                                                            const std::string& path,
                                                            const Rename& rename) {
  auto header = gguf::read_header(*file);
  if (!header.ok()) return base::unexpected(Error::with_path(path, std::move(header).error()));

  std::shared_ptr<WeightStore> store(new WeightStore());
  store->format_ = Format::kGguf;
  for (gguf::TensorInfo& t : header->tensors) {
    std::string name = std::move(t.name);
    if (rename) {
      std::optional<std::string> renamed = rename(name);
      // A dropped tensor gets no entry, so it adds nothing to the arena size and is never reported
      // as unused.
      if (!renamed) continue;
      name = std::move(*renamed);
    }
    Entry e{t.type, dtype_info(t.type)->name, t.shape, header->data_start + t.offset, t.nbytes};
    // emplace does not overwrite, so a second tensor under a taken name makes the whole open fail
    // instead of silently hiding one of the two.
    if (!store->entries_.emplace(name, e).second)
      return base::unexpected(Error::with_path(
          path, Error::msg("two tensors are stored under the name " + quoted(name))));
  }
  // Summed over the kept entries with the same padding a fetch claims: tensors of 100 and 64 bytes
  // give 192 + 128 = 320.
  for (const auto& [name, e] : store->entries_) store->arena_size_ += padded(e.nbytes);
  // Held as a shared pointer from here on, because a DeferredWeights handle keeps the file open
  // beyond the store's life.
  store->file_ = std::move(file);
  store->path_ = path;
  return store;
}

Result<std::shared_ptr<WeightStore>> WeightStore::open_safetensors(const std::string& path,
                                                                   const Rename& rename) {
  auto map = MappedFile::open(path);
  if (!map.ok()) return base::unexpected(Error::with_path(path, std::move(map).error()));
  auto header = safetensors::parse({(*map)->data(), static_cast<size_t>((*map)->size())});
  if (!header.ok()) return base::unexpected(Error::with_path(path, std::move(header).error()));

  std::shared_ptr<WeightStore> store(new WeightStore());
  store->format_ = Format::kSafetensors;
  for (safetensors::TensorInfo& t : header->tensors) {
    std::string name = std::move(t.name);
    if (rename) {
      std::optional<std::string> renamed = rename(name);
      if (!renamed) continue;
      name = std::move(*renamed);
    }
    // The type may be nullopt here. The entry is kept all the same, so names and shapes can be
    // probed, and only get() refuses it.
    Entry e{safetensors::to_dtype(t.type), safetensors::elem_type_name(t.type), t.shape,
            header->data_start + t.begin, t.end - t.begin};
    if (!store->entries_.emplace(name, e).second)
      return base::unexpected(Error::with_path(
          path, Error::msg("two tensors are stored under the name " + quoted(name))));
  }
  // file_ stays null for this format; get(), read_bytes() and defer() tell the two kinds of store
  // apart by which of file_ and mapping_ is set.
  store->mapping_ = std::move(*map);
  return store;
}

bool WeightStore::contains(std::string_view name) const { return entries_.contains(name); }

std::optional<Shape> WeightStore::shape(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.shape;
}

std::optional<DType> WeightStore::dtype(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.type;
}

std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

// The pointer stays valid for the store's life and needs no lock, since entries_ does not change
// after opening.
Result<const WeightStore::Entry*> WeightStore::find_checked(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return fail(not_found(name));
  return &it->second;
}

Status WeightStore::read_bytes(const Entry& e, void* dst) const {
  if (e.nbytes == 0) return {};
  if (mapping_) {
    std::memcpy(dst, mapping_->data() + e.offset, static_cast<size_t>(e.nbytes));
    return {};
  }
  return file_->read_at(e.offset, dst, static_cast<size_t>(e.nbytes));
}

// Claims room under the lock, then does the slow work (mapping pages, reading, hashing) after
// releasing it, so that fetches on several threads can overlap.
Result<std::shared_ptr<uint8_t>> WeightStore::read_copy(std::string_view name, const Entry& e) const {
  const uint64_t need = padded(e.nbytes);
  std::shared_ptr<uint8_t> at;
  const MemoryBlock* block = nullptr;
  uint64_t block_offset = 0;
  uint64_t commit_from = 0, commit_to = 0;
  std::shared_ptr<DeferredWeights> deferred;
  {
    std::lock_guard<std::mutex> lock(arena_mu_);
    if (deferred_ && deferred_->covers(name)) deferred = deferred_;
    Arena& arena = deferred ? deferred_arena_ : arena_;
    // Both arenas are reserved at this same full size, each on its first fetch, because any entry
    // may turn out to be deferred or not.
    if (!arena.block && arena_size_ > 0) {
      ASSIGN_OR_RETURN(arena.block, MemoryBlock::reserve(arena_size_));
    }
    // A name fetched twice finds no room left: its second copy comes from
    // the heap.
    if (arena.block && arena.block->size() - arena.used >= need) {
      // The aliasing constructor: the pointer is to this tensor's bytes, but what it owns is a
      // share of the whole block. The block is therefore freed only after its last tensor.
      at = std::shared_ptr<uint8_t>(arena.block, arena.block->data() + arena.used);
      block = arena.block.get();
      block_offset = arena.used;
      arena.used += need;
      // The main arena's pages are mapped a stretch ahead of the fetches,
      // many at once (a fetch alone is often smaller than a page run).
      if (!deferred && arena.used > arena.committed) {
        commit_from = arena.committed;
        // Rounds up to the next 16 MiB step, capped at the block's end: once used reaches 20 MiB,
        // committed becomes 32 MiB, and fetches up to there map nothing more.
        arena.committed = std::min(arena.block->size(), (arena.used + kCommitStep - 1) / kCommitStep * kCommitStep);
        commit_to = arena.committed;
      }
    }
  }
  if (commit_to > commit_from) RETURN_IF_ERROR(commit_pieces(*block, commit_from, commit_to - commit_from));
  // A deferred name that found no room in its arena has no block, and falls through to be read
  // into the heap at once.
  if (block != nullptr && deferred) {
    // Reserved, not read: the fingerprint says what load() must find.
    DeferredWeights::Range range{at, block, block_offset, e.offset, e.nbytes, {}};
    // Reads the whole tensor through scratch memory just to hash it. The reserved pages are left
    // uncommitted; load() passes the block so that they are committed then.
    RETURN_IF_ERROR(read_pieces(*file_, e.offset, e.nbytes, nullptr, nullptr, 0, &range.hashes));
    RETURN_IF_ERROR(deferred->add(std::move(range)));
    return at;
  }
  if (!at) {
    void* p = nullptr;
    if (posix_memalign(&p, kAlign, static_cast<size_t>(need)) != 0 || p == nullptr) return out_of_memory(need);
    // Memory from posix_memalign must be released with free, not delete, hence the custom deleter.
    at = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { free(q); });
  }
  // No block is passed: arena pages were already dealt with above, and heap memory needs no
  // commit.
  RETURN_IF_ERROR(read_pieces(*file_, e.offset, e.nbytes, at.get(), nullptr, 0, nullptr));
  return at;
}

// Called only after a fetch has succeeded, so a failed one leaves the name among the unused.
// Repeated names have no effect.
void WeightStore::mark_used(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  used_.emplace(name);
}

// Takes one of four ways to the data: stored f32 from GGUF is borrowed from read_copy() without
// conversion, f32 from a mapping is copied, and other types are converted either in place from the
// mapping or from an aligned copy. Only the first way can be deferred; a GGUF tensor that needs
// conversion is read at once even under a deferred prefix.
Result<Tensor> WeightStore::get(std::string_view name, const Shape& expected) const {
  ASSIGN_OR_RETURN(const Entry* e, find_checked(name));
  if (!(e->shape == expected))
    return fail("shape mismatch for tensor " + quoted(name) + ": expected " +
                expected.to_string() + ", found " + e->shape.to_string());
  if (!e->type)
    return fail("tensor " + quoted(name) + " has the element type " +
                std::string(e->type_name) + ", which cannot be converted to f32");
  ASSIGN_OR_RETURN(const int64_t n, e->shape.checked_numel());
  ASSIGN_OR_RETURN(int64_t nbytes, storage_bytes(*e->type, n));
  // Later steps size their reads and writes partly by n and partly by e->nbytes; this check makes
  // the two agree, so none of them runs past a buffer.
  if (static_cast<uint64_t>(nbytes) != e->nbytes)
    return fail("tensor " + quoted(name) + " has " + std::to_string(e->nbytes) +
                " bytes of data, expected " + std::to_string(nbytes));
  if (*e->type == DType::kF32 && n > 0 && file_) {
    ASSIGN_OR_RETURN(std::shared_ptr<uint8_t> copy, read_copy(name, *e));
    float* at = reinterpret_cast<float*>(copy.get());
    // The storage takes over the shared pointer and so keeps the arena block or heap copy alive as
    // long as the tensor.
    ASSIGN_OR_RETURN(auto storage, Storage::borrow(at, n, std::move(copy)));
    ASSIGN_OR_RETURN(Tensor t, Tensor::view_of(std::move(storage), e->shape,
                                               contiguous_strides(e->shape), 0));
    mark_used(name);
    return t;
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(e->shape));
  if (n > 0) {
    if (*e->type == DType::kF32) {
      // Only a mapped store gets here, as non-empty f32 from a GGUF file returned above.
      RETURN_IF_ERROR(read_bytes(*e, out.data()));
    } else if (mapping_ && reinterpret_cast<uintptr_t>(mapping_->data() + e->offset) % 8 == 0) {
      RETURN_IF_ERROR(to_f32(*e->type, mapping_->data() + e->offset, out.data(), n));
    } else {
      // Stored data need not be aligned for its type: convert from a copy.
      std::vector<uint64_t> tmp((e->nbytes + 7) / 8);
      RETURN_IF_ERROR(read_bytes(*e, tmp.data()));
      RETURN_IF_ERROR(to_f32(*e->type, tmp.data(), out.data(), n));
    }
  }
  mark_used(name);
  return out;
}

Result<std::optional<RawTensor>> WeightStore::get_raw(std::string_view name) const {
  // Decided before the lookup, so on a safetensors store even an absent name gives nullopt rather
  // than an error.
  if (format_ == Format::kSafetensors) return std::optional<RawTensor>();
  ASSIGN_OR_RETURN(const Entry* e, find_checked(name));
  // The type can be dereferenced unchecked because open_gguf() sets it for every entry.
  RawTensor raw{*e->type, e->shape, nullptr, static_cast<int64_t>(e->nbytes)};
  ASSIGN_OR_RETURN(raw.data, read_copy(name, *e));
  mark_used(name);
  return std::optional<RawTensor>(std::move(raw));
}

std::vector<std::string> WeightStore::unused_names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_)
    if (!used_.contains(name)) out.push_back(name);
  return out;
}

Status WeightStore::check_all_used(const Excuse& excused) const {
  std::vector<std::string> left;
  // unused_names() has released the lock by the time it returns its copy, so the callback may
  // itself call the store. With no callback, no name is excused.
  for (std::string& name : unused_names())
    if (!excused || !excused(name)) left.push_back(std::move(name));
  if (left.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < left.size(); ++i) {
    if (i) list += ", ";
    put_escaped(list, left[i]);
  }
  list += "]";
  // For two names left over, a and b, the message reads: 2 unused tensors ["a", "b"].
  return fail(std::to_string(left.size()) + " unused tensors " + list);
}

std::shared_ptr<const DeferredWeights> WeightStore::defer(std::vector<std::string> prefixes) {
  if (!file_) return nullptr;
  auto d = std::shared_ptr<DeferredWeights>(new DeferredWeights(path_, file_, std::move(prefixes)));
  std::lock_guard<std::mutex> lock(arena_mu_);
  // Replaces any earlier deferral for later fetches: its prefixes no longer apply, though its
  // handle still loads the ranges it already has. Tensors fetched before this call are not
  // affected.
  deferred_ = d;
  return d;
}

// ---------------------------------------------------------------- DeferredWeights

DeferredWeights::DeferredWeights(std::string path, std::shared_ptr<const ReadOnlyFile> file,
                                 std::vector<std::string> prefixes)
    : path_(std::move(path)), file_(std::move(file)), prefixes_(std::move(prefixes)) {}

DeferredWeights::~DeferredWeights() = default;

// A plain text prefix that ignores the dots: "enc" also covers "encoder.weight", so end a prefix
// with a dot to match whole segments.
bool DeferredWeights::covers(std::string_view name) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const std::string& p) { return name.starts_with(p); });
}

Status DeferredWeights::add(Range range) {
  std::lock_guard<std::mutex> lock(mu_);
  // Growing the list can throw; this turns it into the error status that callers expect.
  try {
    ranges_.push_back(std::move(range));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return {};
}

Status DeferredWeights::load() const {
  // The seat before the lock: a thread must not wait for a seat while it
  // holds what a seated thread waits for.
  Pool::SeatUnlessHeld seat(Pool::global());
  // Held during the whole load, so a second caller waits and then finds loaded_ set instead of
  // reading into the same memory.
  std::lock_guard<std::mutex> lock(mu_);
  if (loaded_) return {};
  auto changed = [&] {
    return fail("the weights file " + path_ +
                " has changed since it was loaded; load it again to use these weights");
  };
  for (const Range& r : ranges_) {
    std::vector<size_t> hashes;
    // The hashes are of the bytes just placed in the tensors' memory, not of a separate read, so
    // what is compared is exactly what the tensors will show.
    Status read = read_pieces(*file_, r.offset, r.nbytes, r.dst.get(), r.block, r.block_offset, &hashes);
    if (!read.ok()) {
      const IoError* io = read.error().io_error();
      if (io != nullptr && io->kind() == IoKind::kUnexpectedEof) return changed();  // cut short
      // Any failure leaves loaded_ false, and the next call starts over from the first range,
      // overwriting what was already read.
      return read;
    }
    if (hashes != r.hashes) return changed();
  }
  loaded_ = true;
  return {};
}

// ---------------------------------------------------------------- WeightPath

WeightPath::WeightPath(std::shared_ptr<WeightStore> store) : store_(std::move(store)) {}

// The new path shares the store and copies only the prefix, so paths are cheap to make and each
// keeps the store alive.
WeightPath WeightPath::pp(std::string_view segment) const {
  return WeightPath(store_, full_name(segment));
}

WeightPath WeightPath::pp(size_t index) const { return pp(std::to_string(index)); }

std::string WeightPath::full_name(std::string_view leaf) const {
  // Without this case, names at the root would start with a dot. Under the prefix "layers", the
  // leaf "3" gives "layers.3".
  if (prefix_.empty()) return std::string(leaf);
  std::string out = prefix_;
  out.push_back('.');
  out.append(leaf);
  return out;
}

bool WeightPath::contains(std::string_view leaf) const {
  return store_->contains(full_name(leaf));
}

std::optional<Shape> WeightPath::shape(std::string_view leaf) const {
  return store_->shape(full_name(leaf));
}

// The store receives the full dotted name, so its error messages show that and not just the leaf.
Result<Tensor> WeightPath::get(std::string_view leaf, const Shape& expected) const {
  return store_->get(full_name(leaf), expected);
}

Result<std::optional<RawTensor>> WeightPath::get_raw(std::string_view leaf) const {
  return store_->get_raw(full_name(leaf));
}

}  // namespace tensor
