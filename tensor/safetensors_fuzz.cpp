// Fuzzes the safetensors reader and the weight store over the same bytes.
// Accepted files must describe byte ranges inside the input, and every
// tensor of a convertible type must be fetchable from the store.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tensor/safetensors.h"
#include "tensor/weights.h"

using namespace tensor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int as_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("safetensors_fuzz", MFD_CLOEXEC);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = safetensors::parse({data, size});
  if (h.ok()) {
    for (const safetensors::TensorInfo& t : h->tensors)
      check(t.begin <= t.end && t.end <= size - h->data_start);
  }

  int fd = as_file(data, size);
  if (fd < 0) return 0;
  auto store = WeightStore::open_safetensors("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  check(store.ok() == h.ok());
  if (!h.ok()) return 0;
  for (const safetensors::TensorInfo& t : h->tensors) {
    auto got = (*store)->get(t.name, t.shape);
    check(got.ok() == safetensors::to_dtype(t.type).has_value());
    auto raw = (*store)->get_raw(t.name);
    check(raw.ok() && !raw->has_value());
  }
  return 0;
}
