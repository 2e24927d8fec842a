// Large blocks of process-private memory.
//
//   ASSIGN_OR_RETURN(auto block, MemoryBlock::reserve(bytes));
//   block->commit(0, n);                 // maps the pages now, all in one call
//   file.read_at(offset, block->data(), n);
//
// A block is anonymous memory that belongs to this process alone: unlike a
// file mapping, what is stored in it stays as it is whatever happens to the
// file it was read from. Reserving costs no memory; pages are mapped when
// committed or first written. Where the system offers transparent huge
// pages, the block asks for them, so a large block takes a few hundred page
// mappings instead of tens of thousands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tensor/error.h"

namespace tensor {

class MemoryBlock {
 public:
  // Reserves `size` bytes (at least one byte), 2 MiB aligned. Fails with an
  // out-of-memory error when the address space is exhausted.
  static Result<std::shared_ptr<MemoryBlock>> reserve(uint64_t size);
  ~MemoryBlock();
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // Maps the pages holding [offset, offset + n) now, writable, in one call.
  // Fails with an out-of-memory error when the system has no memory for
  // them; where the kernel lacks the call, succeeds and leaves the pages to
  // be mapped when first written.
  Status commit(uint64_t offset, uint64_t n) const;
  // Gives the whole pages inside [offset, offset + n) back to the system;
  // they read as zeros afterwards.
  void discard(uint64_t offset, uint64_t n) const;

 private:
  MemoryBlock(uint8_t* data, uint64_t size, void* mapping, uint64_t mapped)
      : data_(data), size_(size), mapping_(mapping), mapped_(mapped) {}
  uint8_t* data_;
  uint64_t size_;
  void* mapping_;    // what munmap releases
  uint64_t mapped_;  // its length
};

}  // namespace tensor

namespace tensor {

// Freed buffers of tensors and scratch kept for reuse, so that the buffers
// of one model step or codec frame serve the next ones without the system
// mapping fresh pages for them every time (a page fault costs microseconds,
// more on virtual machines). Buffers of at least kMinBytes are kept by size
// class, the power of two at or above their size, so that one buffer serves
// an operation over a range of batch sizes (the pages it never reaches cost
// nothing; those of 4 MiB and more come in huge pages where the system has
// them); a request takes the one of its class given back last. At most
// kLimitBytes are kept: the ones given back longest ago go back to the
// system first. Smaller buffers go back at once. Process-wide; any thread
// may take and give.
class BufferCache {
 public:
  static constexpr size_t kMinBytes = 4096;
  static constexpr size_t kLimitBytes = size_t{128} << 20;
  // Under AddressSanitizer nothing is kept, so that a use after free stays
  // visible.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kKeeps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kKeeps = false;
#else
  static constexpr bool kKeeps = true;
#endif
#else
  static constexpr bool kKeeps = true;
#endif

  static BufferCache& global();

  // A 64-byte aligned buffer of at least `bytes` bytes, contents
  // unspecified, and its capacity (what to give back); nullptr when memory
  // is exhausted.
  std::pair<void*, size_t> take(size_t bytes);
  // Returns a buffer that take() handed out, with its capacity.
  void give(void* p, size_t capacity);
  // Bytes held for reuse now.
  size_t held_bytes() const;
  // Bytes of kept sizes ever taken from the system: what reuse spared
  // does not count.
  size_t fresh_bytes() const;

 private:
  struct Lists;
  BufferCache();
  ~BufferCache() = delete;  // lives as long as the process
  Lists* lists_;
};

// A scratch buffer from the cache, given back on destruction.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  // Fails with an out-of-memory error.
  static Result<ScratchBuffer> of(size_t bytes);
  ScratchBuffer(ScratchBuffer&& o) noexcept : p_(o.p_), capacity_(o.capacity_) { o.p_ = nullptr; }
  ScratchBuffer& operator=(ScratchBuffer&& o) noexcept;
  ~ScratchBuffer();
  void* data() const { return p_; }

 private:
  void* p_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace tensor
