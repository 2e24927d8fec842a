#include "tensor/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

namespace tensor {

namespace {

constexpr uint64_t kHugePage = uint64_t{2} << 20;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// Buffers from kMapBytes on are mapped on their own rather than taken from
// the C allocator, whose per-thread heaps would keep what is released
// (but under AddressSanitizer, which checks the C allocator's blocks).
constexpr size_t kMapBytes = BufferCache::kKeeps ? size_t{256} << 10 : SIZE_MAX;

void* allocate(size_t capacity) {
  if (capacity >= kMapBytes) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (capacity >= 2 * kHugePage) (void)::madvise(p, capacity, MADV_HUGEPAGE);
    return p;
  }
  void* p = nullptr;
  if (posix_memalign(&p, 64, capacity == 0 ? 64 : capacity) != 0) return nullptr;
  return p;
}

void release(void* p, size_t capacity) {
  if (capacity >= kMapBytes) {
    ::munmap(p, capacity);
  } else {
    std::free(p);
  }
}

// The size class of a kept buffer of n >= BufferCache::kMinBytes bytes:
// the power of two at or above n. Coarse classes let one buffer serve the
// same operation over a range of batch sizes; the pages a buffer never
// reaches cost nothing.
size_t size_class(size_t n) { return std::bit_ceil(n); }

}  // namespace

Result<std::shared_ptr<MemoryBlock>> MemoryBlock::reserve(uint64_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - 2 * kHugePage) return out_of_memory(size);
  const uint64_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more than needed, so the block can start on a huge-page
  // boundary.
  const uint64_t mapped = rounded + kHugePage;
  void* p = ::mmap(nullptr, static_cast<size_t>(mapped), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return out_of_memory(size);
  const uint64_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) / kHugePage * kHugePage;
  auto* data = reinterpret_cast<uint8_t*>(start);
  // Advice only: without huge pages the block works the same, with more
  // page mappings.
  (void)::madvise(data, static_cast<size_t>(rounded), MADV_HUGEPAGE);
  auto* block = new (std::nothrow) MemoryBlock(data, size, p, mapped);
  if (block == nullptr) {
    ::munmap(p, static_cast<size_t>(mapped));
    return out_of_memory(size);
  }
  return std::shared_ptr<MemoryBlock>(block);
}

MemoryBlock::~MemoryBlock() { ::munmap(mapping_, static_cast<size_t>(mapped_)); }

Status MemoryBlock::commit(uint64_t offset, uint64_t n) const {
  if (offset >= size_ || n == 0) return {};
  if (n > size_ - offset) n = size_ - offset;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t begin = offset / page * page;
  const uint64_t end = (offset + n + page - 1) / page * page;
  int rc;
  do {
    rc = ::madvise(data_ + begin, static_cast<size_t>(end - begin), MADV_POPULATE_WRITE);
  } while (rc != 0 && errno == EINTR);
  // Other failures (EINVAL: a kernel without the call) leave the pages to
  // come with the first writes.
  if (rc != 0 && errno == ENOMEM) return out_of_memory(end - begin);
  return {};
}

void MemoryBlock::discard(uint64_t offset, uint64_t n) const {
  if (offset >= size_) return;
  if (n > size_ - offset) n = size_ - offset;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t begin = (offset + page - 1) / page * page;
  const uint64_t end = (offset + n) / page * page;
  if (end > begin) (void)::madvise(data_ + begin, static_cast<size_t>(end - begin), MADV_DONTNEED);
}

// ---------------------------------------------------------------- BufferCache

struct BufferCache::Lists {
  struct Held {
    size_t capacity;
    void* p;
  };
  mutable std::mutex mu;
  // Guarded by mu: the buffers held, the least recently given first, and
  // the same by capacity.
  std::list<Held> order;
  std::multimap<size_t, std::list<Held>::iterator> by_size;
  size_t held = 0;   // bytes in `order`
  size_t fresh = 0;  // bytes of kept sizes ever taken from the system

  // Lets the least recently given buffers go until `held` is at most
  // `target`.
  void trim_to(size_t target) {
    while (held > target && !order.empty()) {
      const Held h = order.front();
      auto [first, last] = by_size.equal_range(h.capacity);
      for (auto it = first; it != last; ++it) {
        if (it->second == order.begin()) {
          by_size.erase(it);
          break;
        }
      }
      order.pop_front();
      held -= h.capacity;
      release(h.p, h.capacity);
    }
  }
};

BufferCache::BufferCache() : lists_(new Lists) {}

BufferCache& BufferCache::global() {
  // Never destroyed: threads a host leaves running at exit may still give
  // buffers back.
  static BufferCache* const cache = new BufferCache();
  return *cache;
}

std::pair<void*, size_t> BufferCache::take(size_t bytes) {
  size_t capacity = (bytes + 63) / 64 * 64;
  if (capacity < kMinBytes || !BufferCache::kKeeps) return {allocate(capacity), capacity};
  capacity = size_class(capacity);
  {
    std::lock_guard<std::mutex> lock(lists_->mu);
    Lists& l = *lists_;
    // The one given back last: its pages are the likeliest to be in cache.
    auto [first, last] = l.by_size.equal_range(capacity);
    if (first != last) {
      const auto it = std::prev(last);
      const Lists::Held h = *it->second;
      l.order.erase(it->second);
      l.by_size.erase(it);
      l.held -= h.capacity;
      return {h.p, h.capacity};
    }
  }
  void* p = allocate(capacity);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(lists_->mu);
    lists_->fresh += capacity;
  }
  return {p, capacity};
}

void BufferCache::give(void* p, size_t capacity) {
  if (p == nullptr) return;
  if (capacity < kMinBytes || !BufferCache::kKeeps) return release(p, capacity);
  std::lock_guard<std::mutex> lock(lists_->mu);
  Lists& l = *lists_;
  try {
    l.order.push_back({capacity, p});
  } catch (const std::bad_alloc&) {
    return release(p, capacity);  // no room to note it: let it go
  }
  try {
    l.by_size.emplace(capacity, std::prev(l.order.end()));
  } catch (const std::bad_alloc&) {
    l.order.pop_back();
    return release(p, capacity);
  }
  l.held += capacity;
  l.trim_to(kLimitBytes);
}

size_t BufferCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(lists_->mu);
  return lists_->held;
}

size_t BufferCache::fresh_bytes() const {
  std::lock_guard<std::mutex> lock(lists_->mu);
  return lists_->fresh;
}

// ---------------------------------------------------------------- ScratchBuffer

Result<ScratchBuffer> ScratchBuffer::of(size_t bytes) {
  ScratchBuffer b;
  std::tie(b.p_, b.capacity_) = BufferCache::global().take(bytes);
  if (b.p_ == nullptr) return out_of_memory(bytes);
  return b;
}

ScratchBuffer& ScratchBuffer::operator=(ScratchBuffer&& o) noexcept {
  if (this != &o) {
    BufferCache::global().give(p_, capacity_);
    p_ = o.p_;
    capacity_ = o.capacity_;
    o.p_ = nullptr;
  }
  return *this;
}

ScratchBuffer::~ScratchBuffer() { BufferCache::global().give(p_, capacity_); }

}  // namespace tensor
