/*
 * Manages a growable float array in one realloc block, which release can hand to a caller for
 * std::free. append grows it through reserve, and size_ never exceeds capacity_.
 */
#include "vask/src/synth/samples.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace vask::synth {

Samples::Samples(std::span<const float> values) { append(values); }

Samples::Samples(Samples&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Samples& Samples::operator=(Samples&& other) noexcept {
  // A self-move would otherwise free the block it is about to keep.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Samples::~Samples() { std::free(data_); }

void Samples::reserve(size_t capacity) {
  if (capacity > std::numeric_limits<size_t>::max() / sizeof(float)) throw std::bad_alloc();
  void* grown = std::realloc(data_, capacity * sizeof(float));
  // A failed realloc leaves the old block valid, so data_ changes only after this check and the
  // held samples survive.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<float*>(grown);
  capacity_ = capacity;
}

void Samples::append(std::span<const float> piece) {
  if (piece.empty()) return;
  if (piece.size() > capacity_ - size_) {
    if (piece.size() > std::numeric_limits<size_t>::max() - size_) throw std::bad_alloc();
    // Growing by half plus 1024 keeps reallocations rare: a full block of 1024 becomes 2560 for a
    // small piece.
    reserve(std::max(size_ + piece.size(), capacity_ / 2 * 3 + 1024));
  }
  std::memcpy(data_ + size_, piece.data(), piece.size() * sizeof(float));
  size_ += piece.size();
}

void Samples::shrink_to_fit() {
  if (size_ == capacity_) return;
  // Freed explicitly because the result of realloc with size zero varies between C libraries.
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return;
  }
  if (void* shrunk = std::realloc(data_, size_ * sizeof(float))) {
    data_ = static_cast<float*>(shrunk);
    capacity_ = size_;
  }
}

float* Samples::release() {
  size_ = 0;
  capacity_ = 0;
  return std::exchange(data_, nullptr);
}

bool Samples::equal(std::span<const float> a, std::span<const float> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vask::synth
