// Copies that change layout: concatenation, stacking, slice writes, padding,
// row gathers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tensor/ops.h"
#include "tensor/ops_internal.h"

namespace tensor::ops {

using namespace detail;

// Checks all shapes and adds up the joined axis before allocating, then copies each input into its
// own window of the result.
Result<Tensor> cat(std::span<const Tensor> xs, int dim) {
  if (xs.empty()) return fail("cat: no tensors given");
  for (const Tensor& t : xs) RETURN_IF_ERROR(require_defined("cat", {&t}));
  const Tensor& first = xs[0];
  ASSIGN_OR_RETURN(int d, first.axis(dim));
  Shape shape = first.shape();
  int64_t total = 0;
  for (const Tensor& t : xs) {
    // Rank is compared first, and the loop stops as soon as same is false, so a tensor of another
    // rank is not indexed past its axes.
    bool same = t.rank() == first.rank();
    for (int i = 0; same && i < t.rank(); ++i) same = i == d || t.shape()[i] == first.shape()[i];
    if (!same)
      return fail("cat: shape " + t.shape_string() + " does not match " + first.shape_string() +
                  " outside dimension " + str(d));
    if (!checked_add(total, t.shape()[d], &total)) return fail("cat: size overflows");
  }
  shape[d] = total;
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(shape));
  // Start of the next window along d. Inputs of width 2, 1 and 2 land at 0, 2 and 3 of a result of
  // width 5.
  int64_t at = 0;
  for (const Tensor& t : xs) {
    ASSIGN_OR_RETURN(Tensor part, out.narrow(d, at, t.shape()[d]));
    copy_view(part, t);
    at += t.shape()[d];
  }
  return out;
}

// Gives each tensor a new axis of length 1 at dim and leaves the joining to cat.
Result<Tensor> stack(std::span<const Tensor> xs, int dim) {
  if (xs.empty()) return fail("stack: no tensors given");
  for (const Tensor& t : xs) RETURN_IF_ERROR(require_defined("stack", {&t}));
  const int r = xs[0].rank();
  // The result has r + 1 axes, so a negative dim counts from there: -1 with rank 2 becomes 2,
  // after the last axis.
  if (dim < 0) dim += r + 1;
  if (dim < 0 || dim > r) return fail("stack: dimension out of range for rank " + str(r));
  if (r >= kMaxDims) return fail("stack: result would exceed the maximum rank");
  std::vector<Tensor> parts;
  parts.reserve(xs.size());
  for (const Tensor& t : xs) {
    if (!(t.shape() == xs[0].shape()))
      return fail("stack: shape " + t.shape_string() + " differs from " + xs[0].shape_string());
    ASSIGN_OR_RETURN(Tensor u, t.unsqueeze(dim));
    parts.push_back(std::move(u));
  }
  return cat(parts, dim);
}

Status copy_into(const Tensor& dst, const Tensor& src) {
  RETURN_IF_ERROR(require_defined("copy_into", {&dst, &src}));
  if (!(dst.shape() == src.shape()))
    return fail("copy_into: source shape " + src.shape_string() + " does not match destination " +
                dst.shape_string());
  // A stride of 0 on an axis longer than 1 maps several destination elements to one float, so the
  // last write would win. On an axis of length 1 it does no harm.
  for (int i = 0; i < dst.rank(); ++i)
    if (dst.shape()[i] > 1 && dst.strides()[i] == 0)
      return fail("copy_into: destination " + dst.shape_string() + " repeats elements");
  if (dst.numel() == 0) return {};
  // Shared storage is taken as a possible overlap even when the two regions are disjoint. Copying
  // the source first keeps copy_view's rule that its arguments do not overlap.
  if (src.storage() == dst.storage()) {
    ASSIGN_OR_RETURN(Tensor tmp, src.clone());
    copy_view(dst, tmp);
  } else {
    copy_view(dst, src);
  }
  return {};
}

Result<Tensor> slice_set(const Tensor& x, int dim, int64_t start, const Tensor& src) {
  RETURN_IF_ERROR(require_defined("slice_set", {&x, &src}));
  ASSIGN_OR_RETURN(int d, x.axis(dim));
  // Ranks must agree before src.shape()[d] is read below. Differences on the other axes are left
  // to copy_into, which compares the region with src.
  if (src.rank() != x.rank())
    return fail("slice_set: source " + src.shape_string() + " and target " + x.shape_string() +
                " differ in rank");
  ASSIGN_OR_RETURN(Tensor out, x.clone());
  ASSIGN_OR_RETURN(Tensor region, out.narrow(d, start, src.shape()[d]));
  RETURN_IF_ERROR(copy_into(region, src));
  return out;
}

Result<Tensor> pad_zeros(const Tensor& x, int dim, int64_t before, int64_t after) {
  RETURN_IF_ERROR(require_defined("pad_zeros", {&x}));
  ASSIGN_OR_RETURN(int d, x.axis(dim));
  if (before < 0 || after < 0) return fail("pad_zeros: negative padding");
  Shape shape = x.shape();
  // Adds the two paddings one after the other, each with an overflow check. Length 2 with 2 before
  // and 1 after becomes 5, and x then occupies positions 2 and 3.
  if (!checked_add(shape[d], before, &shape[d]) || !checked_add(shape[d], after, &shape[d]))
    return fail("pad_zeros: size overflows");
  ASSIGN_OR_RETURN(Tensor out, Tensor::zeros(shape));
  ASSIGN_OR_RETURN(Tensor mid, out.narrow(d, before, x.shape()[d]));
  copy_view(mid, x);
  return out;
}

namespace {

template <class I>
Result<Tensor> gather(const Tensor& table, std::span<const I> indices) {
  RETURN_IF_ERROR(require_defined("gather_rows", {&table}));
  if (table.rank() != 2) return fail("gather_rows: table must be 2-D, got " + table.shape_string());
  const int64_t rows = table.shape()[0], width = table.shape()[1];
  // Every index is checked before anything is allocated or read. Widening to int64_t lets one test
  // cover both index types, since a uint32_t value keeps its size and cannot turn negative.
  for (I i : indices) {
    const int64_t v = static_cast<int64_t>(i);
    if (v < 0 || v >= rows)
      return fail("gather_rows: index " + std::to_string(i) + " out of range for a table of " +
                  str(rows) + " rows");
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty({static_cast<int64_t>(indices.size()), width}));
  // Both strides are honoured, so a transposed table works without a copy; only rows with adjacent
  // elements use memcpy.
  const int64_t rs = table.strides()[0], cs = table.strides()[1];
  const float* src = table.data();
  float* dst = out.data();
  for (size_t r = 0; r < indices.size(); ++r) {
    const float* p = src + static_cast<int64_t>(indices[r]) * rs;
    float* o = dst + static_cast<int64_t>(r) * width;
    if (cs == 1) {
      std::memcpy(o, p, static_cast<size_t>(width) * sizeof(float));
    } else {
      for (int64_t c = 0; c < width; ++c) o[c] = p[c * cs];
    }
  }
  return out;
}

}  // namespace

Result<Tensor> gather_rows(const Tensor& table, std::span<const int64_t> indices) {
  return gather(table, indices);
}
Result<Tensor> gather_rows(const Tensor& table, std::span<const uint32_t> indices) {
  return gather(table, indices);
}

}  // namespace tensor::ops
