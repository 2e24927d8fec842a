// The samples of a one-call synthesis: mono float PCM in one block of the C
// allocator, so that the C interface can hand the block itself to its
// caller, who frees it with free().
//
//   Samples pcm;
//   pcm.append(piece);                 // grows the block, in place where it can
//   pcm.shrink_to_fit();
//   float* out = pcm.release();        // the caller's now; pcm is empty
//
// Growing and shrinking go through realloc, which for large blocks moves
// pages instead of copying samples, so a long synthesis never holds its
// audio twice.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vask::synth {

class Samples {
 public:
  using value_type = float;
  using iterator = const float*;
  using const_iterator = const float*;

  Samples() = default;
  // A copy of `values`. Throws std::bad_alloc when memory runs out.
  explicit Samples(std::span<const float> values);
  Samples(Samples&& other) noexcept;
  Samples& operator=(Samples&& other) noexcept;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  ~Samples();

  // Appends `piece`. Throws std::bad_alloc when memory runs out; the samples
  // already held are then kept.
  void append(std::span<const float> piece);
  // Gives up the room beyond size(); keeps the samples where they are when
  // the block cannot shrink.
  void shrink_to_fit();
  // Hands the block over (null when empty): the caller releases it with
  // std::free. This object is empty afterwards.
  float* release();

  const float* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }
  float operator[](size_t i) const { return data_[i]; }
  std::vector<float> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const Samples& a, const Samples& b) { return equal(a, b); }
  friend bool operator==(const Samples& a, std::span<const float> b) { return equal(a, b); }

 private:
  static bool equal(std::span<const float> a, std::span<const float> b);
  void reserve(size_t capacity);

  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vask::synth
