/*
 * Implements the strided float tensor and the shape and memory classes beneath it. New tensors
 * come from `empty`, which counts the elements, takes storage for them and derives row-major
 * strides; `full` and `from_data` then fill the result. View methods copy the handle and edit its
 * shape, strides, offset and cached element count, which have to stay in step because later calls
 * rely on the cached count without recomputing it. `clone` and `to_vector` walk the strides
 * through `copy_strided` to turn a view back into densely packed values.
 */
#include "tensor/tensor.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "tensor/memory.h"

namespace tensor {

// Returns true when the result fits. The operands are passed by value, so `out` may point at one
// of them, as in `checked_mul(n, d, &n)`. On overflow `*out` holds the wrapped result and must not
// be used.
bool checked_mul(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool checked_add(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// ---------------------------------------------------------------- Shape

Shape::Shape(std::initializer_list<int64_t> dims) {
  // The caller must pass at most kMaxDims entries. Sizes whose count is known only at run time
  // belong in `from`, which reports too many as an Error.
  assert(dims.size() <= kMaxDims);
  for (int64_t d : dims) d_[rank_++] = d;
}

Result<Shape> Shape::from(std::span<const int64_t> dims) {
  if (dims.size() > static_cast<size_t>(kMaxDims))
    return fail("tensor rank " + std::to_string(dims.size()) + " exceeds the maximum of " +
                std::to_string(kMaxDims));
  Shape s;
  for (int64_t d : dims) s.d_[s.rank_++] = d;
  return s;
}

Result<int64_t> Shape::checked_numel() const {
  // Starting from 1 makes the empty shape count one element, which is how a rank 0 scalar gets
  // room for its value.
  int64_t n = 1;
  for (int i = 0; i < rank_; ++i) {
    if (d_[i] < 0) return fail("negative dimension in shape " + to_string());
    if (!checked_mul(n, d_[i], &n)) return fail("element count of shape " + to_string() + " overflows");
  }
  return n;
}

std::string Shape::to_string() const {
  std::string s = "[";
  for (int i = 0; i < rank_; ++i) {
    if (i) s += ", ";
    s += std::to_string(d_[i]);
  }
  return s + "]";
}

bool operator==(const Shape& a, const Shape& b) {
  return a.rank_ == b.rank_ && std::equal(a.begin(), a.end(), b.begin());
}

// Works from the last dimension outwards, each stride being the product of the sizes to its right:
// [2, 3, 4] gives [12, 4, 1]. A zero size counts as 1 in that product, so [3, 0, 4] gives [4, 4,
// 1].
Shape contiguous_strides(const Shape& shape) {
  Shape s = shape;
  int64_t acc = 1;
  for (int i = shape.rank() - 1; i >= 0; --i) {
    s[i] = acc;
    acc *= std::max<int64_t>(shape[i], 1);
  }
  return s;
}

// ---------------------------------------------------------------- Storage

Result<std::shared_ptr<Storage>> Storage::allocate(int64_t count) {
  if (count < 0) return fail("negative allocation size");
  int64_t bytes;
  if (!checked_mul(count, static_cast<int64_t>(sizeof(float)), &bytes))
    return fail("allocation size overflows");
  // Room for SIMD tails to read a full vector past the end.
  const auto [p, capacity] = BufferCache::global().take(static_cast<size_t>(bytes) + 64);
  if (p == nullptr) return out_of_memory(static_cast<uint64_t>(bytes));
  auto* s = new (std::nothrow) Storage();
  // No Storage exists yet whose destructor could return the buffer, so it has to be handed back
  // here or it would leak.
  if (!s) {
    BufferCache::global().give(p, capacity);
    return out_of_memory();
  }
  s->data_ = static_cast<float*>(p);
  s->size_ = count;
  // Keeps the capacity reported by the cache, not the bytes asked for, because the destructor
  // passes it back along with the pointer.
  s->capacity_ = capacity;
  return std::shared_ptr<Storage>(s);
}

Result<std::shared_ptr<Storage>> Storage::borrow(float* data, int64_t count,
                                                 std::shared_ptr<const void> owner) {
  if (count < 0) return fail("negative storage size");
  if (count > 0 && (data == nullptr || owner == nullptr)) return fail("borrowed storage has no memory");
  auto* s = new (std::nothrow) Storage();
  if (!s) return out_of_memory();
  s->data_ = data;
  s->size_ = count;
  s->owner_ = std::move(owner);
  return std::shared_ptr<Storage>(s);
}

Storage::~Storage() {
  // With an owner set, nothing goes to the cache; destroying `owner_` drops this storage's share
  // in the memory.
  if (!owner_) BufferCache::global().give(data_, capacity_);
}

// ---------------------------------------------------------------- Tensor

Result<Tensor> Tensor::empty(const Shape& shape) {
  // Counting first means a negative or overflowing shape fails before any memory is taken.
  ASSIGN_OR_RETURN(int64_t n, shape.checked_numel());
  ASSIGN_OR_RETURN(auto storage, Storage::allocate(n));
  Tensor t;
  t.storage_ = std::move(storage);
  t.shape_ = shape;
  t.strides_ = contiguous_strides(shape);
  t.numel_ = n;
  return t;
}

Result<Tensor> Tensor::zeros(const Shape& shape) { return full(shape, 0.0f); }

Result<Tensor> Tensor::full(const Shape& shape, float value) {
  ASSIGN_OR_RETURN(Tensor t, empty(shape));
  std::fill_n(t.data(), t.numel_, value);
  return t;
}

Result<Tensor> Tensor::from_data(const Shape& shape, std::span<const float> data) {
  ASSIGN_OR_RETURN(Tensor t, empty(shape));
  if (static_cast<int64_t>(data.size()) != t.numel_)
    return fail("from_data: " + std::to_string(data.size()) + " values for shape " + shape.to_string());
  // The guard keeps memcpy from being called with the null pointer an empty span may carry.
  if (!data.empty()) std::memcpy(t.data(), data.data(), data.size() * sizeof(float));
  return t;
}

Result<Tensor> Tensor::view_of(std::shared_ptr<Storage> storage, const Shape& shape,
                               const Shape& strides, int64_t offset) {
  if (!storage) return fail("view_of: null storage");
  if (shape.rank() != strides.rank()) return fail("view_of: shape and strides differ in rank");
  ASSIGN_OR_RETURN(int64_t n, shape.checked_numel());
  if (offset < 0) return fail("view_of: negative offset");
  // An empty view reaches no element, so its offset and strides go unchecked against the storage.
  if (n > 0) {
    // Sums the offset and (size - 1) * stride over the dimensions to find the highest element
    // reached. Shape [2, 3] with strides [3, 1] and offset 1 gives 1 + 3 + 2 = 6, so the storage
    // needs at least 7 elements. Since negative strides are refused, the offset is the lowest
    // element and checking this one end is enough.
    int64_t last = offset;
    for (int i = 0; i < shape.rank(); ++i) {
      if (strides[i] < 0) return fail("view_of: negative stride");
      int64_t span;
      if (!checked_mul(shape[i] - 1, strides[i], &span) || !checked_add(last, span, &last))
        return fail("view_of: view extent overflows");
    }
    if (last >= storage->size()) return fail("view_of: view reaches past the end of its storage");
  }
  Tensor t;
  t.storage_ = std::move(storage);
  t.shape_ = shape;
  t.strides_ = strides;
  t.offset_ = offset;
  t.numel_ = n;
  return t;
}

int64_t Tensor::dim(int i) const {
  if (i < 0) i += rank();
  assert(i >= 0 && i < rank());
  return shape_[i];
}

bool Tensor::is_contiguous() const {
  int64_t acc = 1;
  for (int i = rank() - 1; i >= 0; --i) {
    // A dimension of size 1 is only ever indexed at 0, so its stride has no effect: shape [2, 1,
    // 3] with strides [3, 99, 1] still counts as contiguous. The offset plays no part either.
    if (shape_[i] == 1) continue;
    if (strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

Result<int> Tensor::axis(int d) const {
  int r = rank();
  if (d < -r || d >= r)
    return fail("dimension " + std::to_string(d) + " out of range for a tensor of shape " + shape_string());
  return d < 0 ? d + r : d;
}

Result<Tensor> Tensor::reshape(const Shape& shape) const {
  Shape target = shape;
  int infer = -1;
  int64_t known = 1;
  for (int i = 0; i < target.rank(); ++i) {
    if (target[i] == -1) {
      if (infer >= 0) return fail("reshape: more than one -1 in " + shape.to_string());
      infer = i;
    } else if (target[i] < 0) {
      return fail("reshape: negative dimension in " + shape.to_string());
    } else if (!checked_mul(known, target[i], &known)) {
      return fail("reshape: element count of " + shape.to_string() + " overflows");
    }
  }
  if (infer >= 0) {
    // A known product of 0 would divide by zero, and would leave the -1 without a definite size.
    // Otherwise 12 elements into [3, -1] give known = 3 and an inferred size of 4.
    if (known == 0 || numel_ % known != 0)
      return fail("reshape: cannot reshape " + shape_string() + " into " + shape.to_string());
    target[infer] = numel_ / known;
    known = numel_;
  }
  if (known != numel_)
    return fail("reshape: cannot reshape " + shape_string() + " into " + shape.to_string());
  if (!is_contiguous()) {
    // The copy lays the elements out in this tensor's row-major order, which is the order the new
    // shape must read them in. `target` is passed on because its -1 is already resolved.
    ASSIGN_OR_RETURN(Tensor c, contiguous());
    return c.reshape(target);
  }
  Tensor t = *this;
  t.shape_ = target;
  t.strides_ = contiguous_strides(target);
  return t;
}

Result<Tensor> Tensor::transpose(int a, int b) const {
  ASSIGN_OR_RETURN(int x, axis(a));
  ASSIGN_OR_RETURN(int y, axis(b));
  Tensor t = *this;
  std::swap(t.shape_[x], t.shape_[y]);
  std::swap(t.strides_[x], t.strides_[y]);
  return t;
}

// `order[i]` names the source dimension that becomes dimension i: [2, 3, 4] with order {2, 0, 1}
// becomes [4, 2, 3].
Result<Tensor> Tensor::permute(std::span<const int> order) const {
  if (static_cast<int>(order.size()) != rank())
    return fail("permute: " + std::to_string(order.size()) + " axes for a tensor of rank " +
                std::to_string(rank()));
  bool seen[kMaxDims] = {};
  Tensor t = *this;
  for (int i = 0; i < rank(); ++i) {
    ASSIGN_OR_RETURN(int src, axis(order[i]));
    // Checked on the resolved index, so 1 and -1 clash at rank 2. As many axes as dimensions with
    // no repeat means each dimension is used exactly once.
    if (seen[src]) return fail("permute: repeated axis " + std::to_string(order[i]));
    seen[src] = true;
    t.shape_[i] = shape_[src];
    t.strides_[i] = strides_[src];
  }
  return t;
}

Result<Tensor> Tensor::narrow(int d, int64_t start, int64_t len) const {
  ASSIGN_OR_RETURN(int x, axis(d));
  int64_t end;
  // The checked sum matters for a huge `start`: INT64_MAX + 2 would otherwise wrap to a negative
  // end and pass the comparison.
  if (start < 0 || len < 0 || !checked_add(start, len, &end) || end > shape_[x])
    return fail("narrow: range " + std::to_string(start) + "+" + std::to_string(len) +
                " out of bounds for dimension " + std::to_string(x) + " of shape " + shape_string());
  Tensor t = *this;
  t.shape_[x] = len;
  // An empty range may start at the very end of the dimension, where moving the offset could point
  // past the storage, so it stays put.
  if (len > 0) t.offset_ += start * strides_[x];
  // A positive `len` within bounds implies a nonzero size, so the division is defined. Narrowing
  // [2, 3] to two columns gives 6 / 3 * 2 = 4.
  t.numel_ = len == 0 ? 0 : numel_ / shape_[x] * len;
  return t;
}

Result<Tensor> Tensor::index(int d, int64_t i) const {
  ASSIGN_OR_RETURN(int x, axis(d));
  if (i < 0 || i >= shape_[x])
    return fail("index " + std::to_string(i) + " out of bounds for dimension " + std::to_string(x) +
                " of shape " + shape_string());
  Tensor t = *this;
  // Fixing index i is just a shift of the start: index(0, 1) on a contiguous [2, 3] adds 3 to the
  // offset and leaves shape [3]. The bounds check above also rules out a zero size, which the
  // division below depends on.
  t.offset_ += i * strides_[x];
  Shape s, st;
  for (int k = 0; k < rank(); ++k) {
    if (k == x) continue;
    s.push_back(shape_[k]);
    st.push_back(strides_[k]);
  }
  t.shape_ = s;
  t.strides_ = st;
  t.numel_ = numel_ / shape_[x];
  return t;
}

Result<Tensor> Tensor::unsqueeze(int d) const {
  int r = rank();
  if (r >= kMaxDims) return fail("unsqueeze: tensor already has the maximum rank");
  // There are r + 1 places to insert at, so -1 means after the last dimension, not before it.
  if (d < 0) d += r + 1;
  if (d < 0 || d > r) return fail("unsqueeze: dimension out of range");
  Tensor t = *this;
  Shape s, st;
  for (int k = 0; k <= r; ++k) {
    if (k == d) {
      s.push_back(1);
      // Any stride would address the same elements for size 1; this one continues the row-major
      // pattern, so a new front dimension on a contiguous [2, 3] gets stride 3 * 2 = 6.
      st.push_back(k < r ? strides_[k] * shape_[k] : 1);
    }
    if (k < r) {
      s.push_back(shape_[k]);
      st.push_back(strides_[k]);
    }
  }
  t.shape_ = s;
  t.strides_ = st;
  return t;
}

Result<Tensor> Tensor::squeeze(int d) const {
  ASSIGN_OR_RETURN(int x, axis(d));
  if (shape_[x] != 1) return fail("squeeze: dimension " + std::to_string(x) + " of " + shape_string() + " is not 1");
  return index(x, 0);
}

Result<Tensor> Tensor::broadcast_to(const Shape& shape) const {
  if (shape.rank() < rank())
    return fail("cannot broadcast " + shape_string() + " to " + shape.to_string());
  ASSIGN_OR_RETURN(int64_t n, shape.checked_numel());
  Tensor t = *this;
  Shape st;
  // Shapes are aligned at their last dimensions, and the extra leading ones repeat the data with
  // stride 0: [3] to [2, 3] has lead = 1 and strides [0, 1].
  int lead = shape.rank() - rank();
  for (int k = 0; k < shape.rank(); ++k) {
    if (k < lead) {
      st.push_back(0);
      continue;
    }
    int64_t have = shape_[k - lead];
    if (have == shape[k]) {
      st.push_back(strides_[k - lead]);
    } else if (have == 1) {
      st.push_back(0);
    } else {
      return fail("cannot broadcast " + shape_string() + " to " + shape.to_string());
    }
  }
  t.shape_ = shape;
  t.strides_ = st;
  // Counts the repeated elements too, so it can exceed what the storage holds: a row of 3
  // broadcast to [3, 3] has 9.
  t.numel_ = n;
  return t;
}

namespace {

// Copies the strided elements of `src` into `dst` in row-major order.
void copy_strided(const Tensor& src, float* dst) {
  const int r = src.rank();
  const float* base = src.data();
  // Must come before the division by `inner` below, which is zero when the last dimension is
  // empty.
  if (src.numel() == 0) return;
  if (r == 0) {
    dst[0] = base[0];
    return;
  }
  const int64_t inner = src.shape()[r - 1];
  const int64_t inner_stride = src.strides()[r - 1];
  int64_t idx[kMaxDims] = {};
  // One pass per run along the last dimension. A [2, 3] tensor transposed to [3, 2] with strides
  // [1, 3] makes 3 passes starting at offsets 0, 1 and 2, each copying p[0] and p[3], so 1..6
  // comes out as 1, 4, 2, 5, 3, 6.
  const int64_t outer = src.numel() / inner;
  for (int64_t o = 0; o < outer; ++o) {
    int64_t off = 0;
    for (int k = 0; k < r - 1; ++k) off += idx[k] * src.strides()[k];
    const float* p = base + off;
    if (inner_stride == 1) {
      std::memcpy(dst, p, static_cast<size_t>(inner) * sizeof(float));
    } else {
      for (int64_t i = 0; i < inner; ++i) dst[i] = p[i * inner_stride];
    }
    dst += inner;
    // Advances the outer indices like an odometer: the rightmost steps first, and one that reaches
    // its size resets to 0 and carries to the left. For outer sizes [2, 3], (0, 2) is followed by
    // (1, 0).
    for (int k = r - 2; k >= 0; --k) {
      if (++idx[k] < src.shape()[k]) break;
      idx[k] = 0;
    }
  }
}

}  // namespace

Result<Tensor> Tensor::contiguous() const {
  // The returned handle shares this tensor's storage, so callers that intend to write need `clone`
  // instead.
  if (is_contiguous()) return *this;
  return clone();
}

Result<Tensor> Tensor::clone() const {
  ASSIGN_OR_RETURN(Tensor t, empty(shape_));
  if (defined()) copy_strided(*this, t.data());
  return t;
}

std::vector<float> Tensor::to_vector() const {
  std::vector<float> v(static_cast<size_t>(numel_));
  // An undefined tensor has a count of 0 and yields an empty vector.
  if (defined()) copy_strided(*this, v.data());
  return v;
}

Result<float> Tensor::item() const {
  if (numel_ != 1) return fail("item: tensor of shape " + shape_string() + " has " + std::to_string(numel_) + " elements");
  // With a single element every index is 0, so the strides don't matter and the element sits right
  // at the offset.
  return data()[0];
}

}  // namespace tensor
