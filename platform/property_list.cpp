#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace platform {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocFree>;

std::optional<PropertyValue> convert(plist_t node, int depth, int maxDepth) {
  if (node == nullptr || depth > maxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PropertyValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return PropertyValue(static_cast<int64_t>(u));  // the stored bit pattern
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PropertyValue(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      Malloced<char> s(raw);
      return PropertyValue(std::string(s ? s.get() : ""));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &raw, &len);
      Malloced<char> d(raw);
      const auto* p = reinterpret_cast<const uint8_t*>(d.get());
      return PropertyValue(PropertyValue::Data(p, p + (p ? len : 0)));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PropertyValue(PropertyValue::Date{sec + usec / 1e6});
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return PropertyValue(PropertyValue::Uid{u});
    }
    case PLIST_ARRAY: {
      PropertyValue::Array out;
      const uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1, maxDepth);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    case PLIST_DICT: {
      PropertyValue::Dict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      Malloced<void> iter(it);
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &rawKey, &value);
        Malloced<char> key(rawKey);
        if (value == nullptr) break;
        auto item = convert(value, depth + 1, maxDepth);
        if (!item) return std::nullopt;
        out.insert_or_assign(key ? key.get() : "", std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

plist_t build(const PropertyValue& v) {
  struct Builder {
    plist_t operator()(bool b) const { return plist_new_bool(b); }
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const PropertyValue::Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const PropertyValue::Date& d) const {
      const double whole = static_cast<double>(static_cast<int64_t>(d.secondsSince2001));
      return plist_new_date(static_cast<int32_t>(whole),
                            static_cast<int32_t>((d.secondsSince2001 - whole) * 1e6));
    }
    plist_t operator()(const PropertyValue::Uid& u) const { return plist_new_uid(u.index); }
    plist_t operator()(const PropertyValue::Array& a) const {
      plist_t node = plist_new_array();
      for (const PropertyValue& item : a) plist_array_append_item(node, build(item));
      return node;
    }
    plist_t operator()(const PropertyValue::Dict& d) const {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : d) plist_dict_set_item(node, key.c_str(), build(item));
      return node;
    }
  };
  return std::visit(Builder{}, v.value());
}

}  // namespace

const PropertyValue* PropertyValue::find(const std::string& key) const {
  const Dict* d = get<Dict>();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits) {
  if (bytes.empty() || bytes.size() > limits.maxBytes ||
      bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  return convert(root, 0, limits.maxDepth);
}

std::string toXmlPropertyList(const PropertyValue& value) {
  PlistPtr root(build(value));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &len);
  std::string out(xml ? xml : "", xml ? len : 0);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace platform
