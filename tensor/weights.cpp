#include "tensor/weights.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <cstring>

#include "tensor/file.h"
#include "tensor/format_util.h"
#include "tensor/gguf.h"
#include "tensor/quant.h"
#include "tensor/safetensors.h"

namespace tensor {

namespace {

using format::quoted;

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

WeightStore::~WeightStore() = default;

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
      if (!renamed) continue;
      name = std::move(*renamed);
    }
    Entry e{t.type, dtype_info(t.type)->name, t.shape, header->data_start + t.offset, t.nbytes};
    if (!store->entries_.emplace(name, e).second)
      return base::unexpected(Error::with_path(
          path, Error::msg("two tensors are stored under the name " + quoted(name))));
  }
  // Without a mapping the store reads the file instead.
  if (auto mapping = file->map_private(); mapping.ok()) {
    store->mapping_ = std::move(*mapping);
  } else {
    store->file_ = std::move(file);
  }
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
    Entry e{safetensors::to_dtype(t.type), safetensors::elem_type_name(t.type), t.shape,
            header->data_start + t.begin, t.end - t.begin};
    if (!store->entries_.emplace(name, e).second)
      return base::unexpected(Error::with_path(
          path, Error::msg("two tensors are stored under the name " + quoted(name))));
  }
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

uint8_t* WeightStore::in_place(const Entry& e) const {
  // Past the end, SIMD tails read at most this many bytes (see Storage).
  constexpr uint64_t kTail = 64;
  // Mappings start on a page, so offsets carry the alignment.
  constexpr uint64_t kAlignment = 32;
  uint8_t* base = mapping_ ? mapping_->writable_data() : nullptr;
  if (base == nullptr || e.offset % kAlignment != 0 || e.offset + e.nbytes + kTail > mapping_->size())
    return nullptr;
  return base + e.offset;
}

void WeightStore::populate(std::string_view prefix) const {
  if (!mapping_) return;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
    mapping_->populate(it->second.offset, it->second.nbytes);
}

void WeightStore::mark_used(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  used_.emplace(name);
}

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
  if (static_cast<uint64_t>(nbytes) != e->nbytes)
    return fail("tensor " + quoted(name) + " has " + std::to_string(e->nbytes) +
                " bytes of data, expected " + std::to_string(nbytes));
  if (uint8_t* at = *e->type == DType::kF32 && n > 0 ? in_place(*e) : nullptr) {
    ASSIGN_OR_RETURN(auto storage, Storage::borrow(reinterpret_cast<float*>(at), n, mapping_));
    ASSIGN_OR_RETURN(Tensor t, Tensor::view_of(std::move(storage), e->shape,
                                               contiguous_strides(e->shape), 0));
    mark_used(name);
    return t;
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(e->shape));
  if (n > 0) {
    if (*e->type == DType::kF32) {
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
  if (format_ == Format::kSafetensors) return std::optional<RawTensor>();
  ASSIGN_OR_RETURN(const Entry* e, find_checked(name));
  RawTensor raw{*e->type, e->shape, nullptr, static_cast<int64_t>(e->nbytes)};
  if (mapping_) {
    raw.data = std::shared_ptr<const uint8_t>(mapping_, mapping_->data() + e->offset);
  } else {
    std::shared_ptr<uint8_t> copy(new (std::nothrow) uint8_t[std::max<uint64_t>(e->nbytes, 1)],
                                  std::default_delete<uint8_t[]>());
    if (!copy) return fail("out of memory reading tensor " + quoted(name));
    RETURN_IF_ERROR(read_bytes(*e, copy.get()));
    raw.data = std::move(copy);
  }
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
  for (std::string& name : unused_names())
    if (!excused || !excused(name)) left.push_back(std::move(name));
  if (left.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < left.size(); ++i) {
    if (i) list += ", ";
    put_escaped(list, left[i]);
  }
  list += "]";
  return fail(std::to_string(left.size()) + " unused tensors " + list);
}

// ---------------------------------------------------------------- WeightPath

WeightPath::WeightPath(std::shared_ptr<WeightStore> store) : store_(std::move(store)) {}

WeightPath WeightPath::pp(std::string_view segment) const {
  return WeightPath(store_, full_name(segment));
}

WeightPath WeightPath::pp(size_t index) const { return pp(std::to_string(index)); }

std::string WeightPath::full_name(std::string_view leaf) const {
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

Result<Tensor> WeightPath::get(std::string_view leaf, const Shape& expected) const {
  return store_->get(full_name(leaf), expected);
}

Result<std::optional<RawTensor>> WeightPath::get_raw(std::string_view leaf) const {
  return store_->get_raw(full_name(leaf));
}

}  // namespace tensor
