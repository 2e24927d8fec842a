// A small CPU tensor library of 32-bit floats.
//
// A Tensor is a shape, element strides and an offset over shared,
// reference-counted storage. Views (reshape of a contiguous tensor, transpose,
// permute, narrow, index, broadcast) share storage with their source; copying
// a Tensor copies the handle, not the data. Operations that produce new data
// allocate new storage and never write into their inputs.
//
//   ASSIGN_OR_RETURN(Tensor x, Tensor::from_data({2, 3}, {1, 2, 3, 4, 5, 6}));
//   ASSIGN_OR_RETURN(Tensor xt, x.transpose(0, 1));     // (3, 2) view
//   ASSIGN_OR_RETURN(Tensor y, ops::matmul(x, xt));      // (2, 2), new storage
//   std::vector<float> v = y.to_vector();
//
// Every size computation is checked for overflow and every allocation failure
// is an Error; nothing here aborts on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/error.h"

namespace tensor {

inline constexpr int kMaxDims = 5;

// A list of at most kMaxDims signed 64-bit sizes (or strides).
class Shape {
 public:
  Shape() = default;
  Shape(std::initializer_list<int64_t> dims);
  // Fails when there are more than kMaxDims entries.
  static Result<Shape> from(std::span<const int64_t> dims);

  int rank() const { return rank_; }
  int64_t operator[](int i) const { return d_[i]; }
  int64_t& operator[](int i) { return d_[i]; }
  const int64_t* begin() const { return d_; }
  const int64_t* end() const { return d_ + rank_; }
  // Appends one entry; the caller keeps rank < kMaxDims.
  void push_back(int64_t v) { d_[rank_++] = v; }
  // Product of all entries; fails on overflow or a negative entry.
  Result<int64_t> checked_numel() const;
  std::vector<int64_t> to_vector() const { return {begin(), end()}; }
  // "[2, 3, 4]"
  std::string to_string() const;

  friend bool operator==(const Shape& a, const Shape& b);

 private:
  int64_t d_[kMaxDims] = {};
  int rank_ = 0;
};

// Float memory: owned and 64-byte aligned (allocate; reused through the
// BufferCache, tensor/memory.h, once freed), or memory that something else
// owns and the storage keeps alive (borrow), such as weights read into a
// block of their own.
class Storage {
 public:
  static Result<std::shared_ptr<Storage>> allocate(int64_t count);
  // `count` floats at `data`, which `owner` keeps valid and writable. SIMD
  // kernels may read up to 64 bytes past the end: they must be readable too.
  static Result<std::shared_ptr<Storage>> borrow(float* data, int64_t count,
                                                 std::shared_ptr<const void> owner);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  float* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  Storage() = default;
  float* data_ = nullptr;
  int64_t size_ = 0;
  size_t capacity_ = 0;                // bytes of owned memory
  std::shared_ptr<const void> owner_;  // set for borrowed memory
};

class Tensor {
 public:
  // An undefined tensor: no storage, rank 0. defined() is false.
  Tensor() = default;

  // New contiguous tensors. Sizes must be >= 0; zero-size dimensions are fine.
  static Result<Tensor> empty(const Shape& shape);  // contents unspecified
  static Result<Tensor> zeros(const Shape& shape);
  static Result<Tensor> full(const Shape& shape, float value);
  // Copies `data`, whose length must equal the shape's element count.
  static Result<Tensor> from_data(const Shape& shape, std::span<const float> data);
  static Result<Tensor> scalar(float value) { return full(Shape{}, value); }
  // A view over existing storage; checks that every reachable element lies
  // inside it.
  static Result<Tensor> view_of(std::shared_ptr<Storage> storage, const Shape& shape,
                                const Shape& strides, int64_t offset);

  bool defined() const { return storage_ != nullptr; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  int64_t offset() const { return offset_; }
  int rank() const { return shape_.rank(); }
  // Size of dimension i; negative i counts from the end. Asserts a valid i.
  int64_t dim(int i) const;
  int64_t numel() const { return numel_; }
  bool is_contiguous() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Pointer to the first element (storage + offset). Writing through it
  // affects every tensor that shares the storage: only the code that just
  // created the tensor should do that.
  float* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }

  // ---- views: no data is copied ----
  // Resolves a possibly negative dimension index, or fails.
  Result<int> axis(int d) const;
  // A view when contiguous, else a contiguous copy. One entry may be -1.
  Result<Tensor> reshape(const Shape& shape) const;
  Result<Tensor> transpose(int a, int b) const;
  Result<Tensor> permute(std::span<const int> order) const;
  Result<Tensor> permute(std::initializer_list<int> order) const {
    return permute(std::span<const int>(order.begin(), order.size()));
  }
  // Elements [start, start + len) of dimension d.
  Result<Tensor> narrow(int d, int64_t start, int64_t len) const;
  // Index i of dimension d; the dimension is removed.
  Result<Tensor> index(int d, int64_t i) const;
  Result<Tensor> unsqueeze(int d) const;
  Result<Tensor> squeeze(int d) const;  // dimension d must have size 1
  // Numpy broadcasting to `shape` (stride 0 on expanded dimensions).
  Result<Tensor> broadcast_to(const Shape& shape) const;

  // ---- copies ----
  // This tensor when already contiguous, else a contiguous copy.
  Result<Tensor> contiguous() const;
  // Always a fresh contiguous copy.
  Result<Tensor> clone() const;
  // All elements in row-major order.
  std::vector<float> to_vector() const;
  // The single element of a one-element tensor.
  Result<float> item() const;

  std::string shape_string() const { return shape_.to_string(); }

 private:
  std::shared_ptr<Storage> storage_;
  Shape shape_;
  Shape strides_;
  int64_t offset_ = 0;
  int64_t numel_ = 0;
};

// Contiguous (row-major) strides of a shape.
Shape contiguous_strides(const Shape& shape);

// Checked arithmetic for sizes read from files and configurations.
bool checked_mul(int64_t a, int64_t b, int64_t* out);
bool checked_add(int64_t a, int64_t b, int64_t* out);

}  // namespace tensor
