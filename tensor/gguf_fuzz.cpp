// Fuzzes the GGUF reader from memory and through the buffered file reader,
// and the weight store over the same bytes. Accepted files must re-serialise
// to an equivalent file, and every stored tensor must be fetchable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tensor/file.h"
#include "tensor/gguf.h"
#include "tensor/weights.h"

using namespace tensor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input as an anonymous in-memory file; -1 when that fails.
int as_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("gguf_fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return fd;
}

void touch(const gguf::Value& v) {
  (void)v.as_u64();
  (void)v.as_i64();
  (void)v.as_f64();
  (void)v.as_bool();
  (void)v.as_string();
  (void)v.as_strings();
  (void)v.as_i64s();
  (void)v.as_f64s();
  if (const auto* arrays = v.as_arrays())
    for (const gguf::Value& item : *arrays) touch(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = gguf::parse({data, size});

  int fd = as_file(data, size);
  if (fd < 0) return 0;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto file = ReadOnlyFile::open(path);
  if (file.ok()) {
    auto hf = gguf::read_header(**file);
    check(hf.ok() == h.ok());
    if (h.ok()) check(hf->data_start == h->data_start && hf->tensors.size() == h->tensors.size());
  }
  auto store = WeightStore::open_gguf(path);
  close(fd);
  check(store.ok() == h.ok());
  if (!h.ok()) return 0;

  for (const auto& kv : h->metadata) touch(kv.second);

  // Re-serialise and compare.
  gguf::Writer w;
  for (const auto& [k, v] : h->metadata) w.set(k, v);
  for (const gguf::TensorInfo& t : h->tensors) {
    const uint8_t* p = data + h->data_start + t.offset;
    check(w.add_raw(t.name, t.type, t.shape, {p, static_cast<size_t>(t.nbytes)}).ok());
  }
  auto bytes = w.serialize();
  check(bytes.ok());
  auto again = gguf::parse(*bytes);
  check(again.ok());
  check(again->metadata.size() == h->metadata.size());
  for (size_t i = 0; i < h->metadata.size(); ++i)
    check(again->metadata[i].first == h->metadata[i].first &&
          again->metadata[i].second == h->metadata[i].second);
  check(again->tensors.size() == h->tensors.size());
  for (size_t i = 0; i < h->tensors.size(); ++i) {
    const gguf::TensorInfo& a = h->tensors[i];
    const gguf::TensorInfo& b = again->tensors[i];
    check(a.name == b.name && a.type == b.type && a.shape == b.shape && a.nbytes == b.nbytes);
    check(a.nbytes == 0 || std::memcmp(data + h->data_start + a.offset,
                                       bytes->data() + again->data_start + b.offset, a.nbytes) == 0);
  }

  // The store holds the same tensors; every one converts unless its type has
  // no dequantiser.
  check((*store)->names().size() == h->tensors.size());
  for (const gguf::TensorInfo& t : h->tensors) {
    auto got = (*store)->get(t.name, t.shape);
    check(got.ok() || t.type == DType::kQ2_K || t.type == DType::kQ3_K);
    auto raw = (*store)->get_raw(t.name);
    check(raw.ok() && raw->has_value() && (*raw)->bytes().size() == t.nbytes);
  }
  check((*store)->unused_names().empty());
  return 0;
}
