// The binary form's reader. A binary list is a graph: any object may be
// referenced from many containers, or from one of its own items, and every
// count, offset and reference is the file's word. It is read in two passes,
// each with a stack of its own and each object decoded once:
//   - the measuring pass follows every reference from the top level and
//     checks each object it reaches, whole, before anything is built: the
//     nesting must stay within the depth bound (the top level is depth 0),
//     the tree with every shared object copied at each reference may hold
//     no more objects than the input has bytes (which every list without
//     shared containers satisfies) and no more bytes of text and data than
//     kMostTextBytes, each value must be one the writer writes back as it
//     was read, and each key a string; a dictionary to be written back
//     must moreover be one that could fit where it is written;
//   - the building pass then makes the tree, or the value of one object
//     of it, a shared object's value kept until its last reference takes
//     it and copied for the others.
// Time and memory are linear in the input's size, whatever its shape; the
// value of one object costs what it holds.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "platform/property_list_binary_layout.h"
#include "platform/property_list_forms.h"

namespace platform::plist_forms {
namespace {

using base::unexpected;
using namespace binary;

template <class T>
using Checked = base::Expected<T, std::string>;
// Why a list is refused; nothing when it is not.
using Refusal = std::optional<std::string>;

base::Unexpected<std::string> refused(const char* reason) { return unexpected(std::string(reason)); }

// The most bytes of text and data the tree may hold: far more than any list
// within the size limit holds unshared, and room for the strings that
// writers share between many containers (equal keys and values).
constexpr uint64_t kMostTextBytes = uint64_t{64} << 20;

// The list's tables, as its trailer places them.
struct Layout {
  std::span<const uint8_t> bytes;
  size_t offsetSize;
  size_t refSize;
  uint64_t objects;
  uint64_t root;
  uint64_t table;  // where the offset table begins: every object lies before it
  bool approximate;  // take what cannot be written back as near as it can be

  uint64_t offsetOf(uint64_t object) const {
    return bigEndian(bytes.data() + table + object * offsetSize, offsetSize);
  }
  uint64_t referenceAt(uint64_t offset) const { return bigEndian(bytes.data() + offset, refSize); }
};

Checked<Layout> layoutOf(std::span<const uint8_t> bytes, bool approximate) {
  if (bytes.size() < kHeaderSize + kTrailerSize) return refused(kNotAList);
  const uint8_t* trailer = bytes.data() + bytes.size() - kTrailerSize;
  const Layout list{bytes,
                    trailer[6],
                    trailer[7],
                    bigEndian(trailer + 8, 8),
                    bigEndian(trailer + 16, 8),
                    bigEndian(trailer + 24, 8),
                    approximate};
  const uint64_t tableEnd = bytes.size() - kTrailerSize;
  if (list.offsetSize == 0 || list.offsetSize > 8 || list.refSize == 0 || list.refSize > 8 ||
      list.table < kHeaderSize || list.table > tableEnd ||
      list.objects > (tableEnd - list.table) / list.offsetSize || list.root >= list.objects) {
    return refused(kNotAList);
  }
  return list;
}

// An object's marker, and the count of its items (a dictionary's entries),
// units (a string's) or bytes (any other object's), which begin at `body`.
struct Object {
  uint8_t marker;
  uint64_t count;
  uint64_t body;

  uint8_t kind() const { return marker >> 4; }
  bool isString() const { return kind() == kAscii || kind() == kUtf16; }
  bool isContainer() const { return kind() == kArray || kind() == kSet || kind() == kDict; }
  // References in its body: a dictionary's keys, then its values.
  uint64_t references() const { return kind() == kDict ? 2 * count : isContainer() ? count : 0; }
};

// `object` of `width` bytes, which must lie before the offset table.
Checked<Object> sized(const Layout& list, Object object, size_t width) {
  if (width == 0 || list.table - object.body < width) return refused(kNotAList);
  object.count = width;
  return object;
}

// `object` whose count is in its marker or follows it as an integer object
// of 1, 2, 4 or 8 bytes, each counted item `unit` bytes long, all before the
// offset table.
Checked<Object> counted(const Layout& list, Object object, uint64_t unit) {
  const uint8_t* data = list.bytes.data();
  object.count = object.marker & 0x0F;
  if (object.count == kCountFollows) {
    const uint64_t at = object.body;
    if (at >= list.table || data[at] >> 4 != kInteger || (data[at] & 0x0F) > 3) return refused(kNotAList);
    const size_t width = size_t{1} << (data[at] & 0x0F);
    if (list.table - at - 1 < width) return refused(kNotAList);
    object.count = bigEndian(data + at + 1, width);
    object.body = at + 1 + width;
  }
  if (object.count > (list.table - object.body) / unit) return refused(kNotAList);
  return object;
}

// `object` of `width` bytes of which only the lowest `kept` may be other
// than 0; else `wide` is why not.
Checked<Object> narrow(const Layout& list, Object object, size_t width, size_t kept, const char* wide) {
  ASSIGN_OR_RETURN(object, sized(list, object, width));
  for (size_t i = 0; i + kept < width; ++i) {
    if (list.bytes[object.body + i] != 0) return refused(wide);
  }
  return object;
}

// The object numbered `index`, its size within the list checked.
Checked<Object> objectAt(const Layout& list, uint64_t index) {
  const uint64_t at = list.offsetOf(index);
  if (at < kHeaderSize || at >= list.table) return refused(kNotAList);
  const Object object{list.bytes[at], 0, at + 1};
  const uint8_t low = object.marker & 0x0F;
  switch (object.kind()) {
    case kSimple:
      if (object.marker != kFalse && object.marker != kTrue) return refused(kNotAList);
      return object;
    case kInteger:
      if (object.marker == kUnsignedMarker) return narrow(list, object, 16, 8, kIntegerWide);
      return sized(list, object, low <= 3 ? size_t{1} << low : 0);
    case kReal:
      return sized(list, object, low == 2 || low == 3 ? size_t{1} << low : 0);
    case kDate:
      return sized(list, object, object.marker == kDateMarker ? 8 : 0);
    case kUid:
      return narrow(list, object, size_t{low} + 1, 4, kUidOutside);
    case kData:
    case kAscii:
      return counted(list, object, 1);
    case kUtf16:
      return counted(list, object, 2);
    case kSet:
      if (!list.approximate) return refused(kSetWrittenAsArray);
      [[fallthrough]];
    case kArray:
      return counted(list, object, list.refSize);
    case kDict:
      return counted(list, object, 2 * list.refSize);
    default:
      return refused(kNotAList);
  }
}

bool isSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The ASCII string `object` in UTF-8, as textOf gives it.
Checked<uint64_t> asciiText(const Layout& list, const Object& object, std::string* out) {
  const uint8_t* bytes = list.bytes.data() + object.body;
  uint64_t above = 0;  // bytes above 127
  for (uint64_t i = 0; i < object.count; ++i) {
    if (bytes[i] == 0) return refused(kNotAList);
    above += bytes[i] >> 7;
  }
  if (above > 0 && !list.approximate) return refused(kAsciiAbove127);
  if (out != nullptr && above == 0) out->append(bytes, bytes + object.count);
  if (out != nullptr && above > 0) {
    for (uint64_t i = 0; i < object.count; ++i) {
      if (bytes[i] > 0x7F) {
        base::utf8::append(*out, base::utf8::kReplacement);
      } else {
        out->push_back(static_cast<char>(bytes[i]));
      }
    }
  }
  return object.count + 2 * above;  // U+FFFD takes three bytes
}

// The UTF-16 string `object` in UTF-8, as textOf gives it.
Checked<uint64_t> utf16Text(const Layout& list, const Object& object, std::string* out) {
  const uint8_t* units = list.bytes.data() + object.body;
  const auto unit = [&](uint64_t i) { return static_cast<char32_t>(units[2 * i] << 8 | units[2 * i + 1]); };
  if (out != nullptr) out->reserve(out->size() + object.count);
  uint64_t length = 0;
  for (uint64_t i = 0; i < object.count; ++i) {
    char32_t c = unit(i);
    if (c == 0) return refused(kNotAList);
    if (isHighSurrogate(c) && i + 1 < object.count && isLowSurrogate(unit(i + 1))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
    } else if (isSurrogate(c)) {
      if (!list.approximate) return refused(kUnpairedSurrogate);
      c = base::utf8::kReplacement;
    }
    length += utf8Length(c);
    if (out != nullptr) base::utf8::append(*out, c);
  }
  return length;
}

// The length in UTF-8 of the string `object`, appended to `out` when given;
// why it cannot be read when it cannot. A NUL character is refused, as no
// reader takes it.
Checked<uint64_t> textOf(const Layout& list, const Object& object, std::string* out) {
  return object.kind() == kAscii ? asciiText(list, object, out) : utf16Text(list, object, out);
}

// The value of `object`, which holds no references.
Read scalarOf(const Layout& list, const Object& object) {
  const uint8_t* body = list.bytes.data() + object.body;
  switch (object.kind()) {
    case kSimple:
      return PropertyValue(object.marker == kTrue);
    case kInteger:
      // 1, 2 and 4 bytes are unsigned, 8 signed, 16 unsigned within 64 bits.
      if (object.count == 16) return PropertyValue(bigEndian(body + 8, 8));
      return PropertyValue(static_cast<int64_t>(bigEndian(body, object.count)));
    case kReal:
      if (object.count == 4) {
        return PropertyValue(double{std::bit_cast<float>(static_cast<uint32_t>(bigEndian(body, 4)))});
      }
      return PropertyValue(std::bit_cast<double>(bigEndian(body, 8)));
    case kDate: {
      const double seconds = std::bit_cast<double>(bigEndian(body, 8));
      if (!PropertyValue::Date::inRange(seconds)) return refused(kDateOutside);
      return PropertyValue(PropertyValue::Date{seconds});
    }
    case kUid: {
      const size_t kept = std::min<size_t>(object.count, 8);  // the rest is 0
      return PropertyValue(PropertyValue::Uid{bigEndian(body + object.count - kept, kept)});
    }
    case kData:
      return PropertyValue(PropertyValue::Data(body, body + object.count));
    case kAscii:
    case kUtf16: {
      std::string text;
      RETURN_IF_ERROR(textOf(list, object, &text));
      return PropertyValue(std::move(text));
    }
    default:
      return refused(kNotAList);
  }
}

// The measuring pass: follows every reference from the top level, each
// object opened once, and counts the references the building pass takes.
class Measure {
 public:
  Measure(const Layout& list, const PropertyListLimits& limits)
      : list_(list),
        maxDepth_(std::min(limits.maxDepth, kDeepestNesting)),
        writtenBack_(limits.writtenBackWithin),
        replaced_(limits.replaced),
        state_(list.objects, kUnseen),
        heights_(list.objects, 0),
        objects_(list.objects, 0),
        text_(list.objects, 0),
        references_(list.objects, 0),
        keyHashes_(writtenBack_ > 0 ? list.objects : 0, 0) {}

  // Nothing when the list may be built, else why not.
  Refusal run() {
    if (Refusal refusal = open(list_.root)) return refusal;
    references_[list_.root] = 1;
    while (!stack_.empty()) {
      if (Refusal refusal = stack_.back().left == 0 ? close() : follow()) return refusal;
    }
    if (writtenBack_ > 0) {
      if (Refusal refusal = unwritable()) return refusal;
    }
    if (keyNotString_) return kNotAList;
    return std::nullopt;
  }

  // How many times the built tree takes each object as a value (keys are
  // not counted): what run() found.
  std::vector<uint32_t> references() && { return std::move(references_); }

 private:
  enum : uint8_t { kUnseen, kOpen, kDone };
  // An object being measured: its references not yet followed, and what it
  // holds so far: its height (0 for a scalar or an empty container), and
  // the objects and bytes of text and data it expands to.
  struct Frame {
    uint64_t object;
    uint64_t next = 0;  // offset of the next reference
    uint64_t left = 0;  // references not yet followed
    uint64_t keys = 0;  // of which keys
    int height = 0;
    uint64_t objects = 1;
    uint64_t text = 0;
    bool dict = false;
  };

  // Checks `object` whole, and opens it.
  Refusal open(uint64_t object) {
    Checked<Object> read = objectAt(list_, object);
    if (!read) return std::move(read).error();
    Frame frame{object, read->body, read->references(), read->kind() == kDict ? read->count : 0};
    frame.dict = read->kind() == kDict;
    if (read->isString()) {
      Checked<uint64_t> length = textOf(list_, *read, nullptr);
      if (!length) return std::move(length).error();
      frame.text = *length;
    } else if (read->kind() == kData) {
      frame.text = read->count;
    } else if (!read->isContainer()) {
      Read value = scalarOf(list_, *read);
      if (!value) return std::move(value).error();
    }
    state_[object] = kOpen;
    stack_.push_back(frame);
    return std::nullopt;
  }

  // Follows the next reference of the object on top of the stack.
  Refusal follow() {
    Frame& top = stack_.back();
    const uint64_t child = list_.referenceAt(top.next);
    top.next += list_.refSize;
    --top.left;
    const bool isKey = top.keys > 0;
    if (isKey) --top.keys;
    const int depth = static_cast<int>(stack_.size());  // the child's depth
    if (child >= list_.objects || state_[child] == kOpen) return kNotAList;
    if (depth > maxDepth_) return nestedTooDeep(maxDepth_);
    if (!isKey) ++references_[child];
    if (state_[child] == kUnseen) {
      if (Refusal refusal = open(child)) return refusal;
    } else {
      if (depth + heights_[child] > maxDepth_) return nestedTooDeep(maxDepth_);
      if (Refusal refusal = add(heights_[child], objects_[child], text_[child])) return refusal;
    }
    // A key that is no string refuses the list once all else is measured.
    if (isKey && !isStringAt(child)) keyNotString_ = true;
    return std::nullopt;
  }

  // Whether `object`, already opened, is a string.
  bool isStringAt(uint64_t object) const {
    const uint8_t kind = list_.bytes[list_.offsetOf(object)] >> 4;
    return kind == kAscii || kind == kUtf16;
  }

  // Closes the object on top of the stack, measured.
  Refusal close() {
    const Frame done = stack_.back();
    stack_.pop_back();
    state_[done.object] = kDone;
    heights_[done.object] = static_cast<uint8_t>(done.height);
    objects_[done.object] = static_cast<uint32_t>(done.objects);
    text_[done.object] = done.text;
    if (writtenBack_ > 0 && counted_ && done.dict) counted_ = distinctKeys(done.object);
    return stack_.empty() ? std::nullopt : add(done.height, done.objects, done.text);
  }

  // Whether the dictionary `object`, measured, has keys that are strings of
  // which none is given twice: else the value built from it holds fewer
  // objects than were counted, or none. Two keys whose texts hash alike are
  // taken as the same.
  bool distinctKeys(uint64_t object) {
    const Checked<Object> dict = objectAt(list_, object);
    if (!dict) return false;
    hashes_.clear();
    for (uint64_t i = 0; i < dict->count; ++i) {
      const uint64_t key = list_.referenceAt(dict->body + i * list_.refSize);
      if (keyHashes_[key] == 0) {
        const Checked<Object> read = objectAt(list_, key);
        if (!read || !read->isString()) return false;
        keyText_.clear();
        if (!textOf(list_, *read, &keyText_)) return false;
        keyHashes_[key] = std::hash<std::string>{}(keyText_) | 1;  // 0: not yet hashed
      }
      hashes_.push_back(keyHashes_[key]);
    }
    std::sort(hashes_.begin(), hashes_.end());
    return std::adjacent_find(hashes_.begin(), hashes_.end()) == hashes_.end();
  }

  // Why the list, whose objects are all measured, is refused as one that
  // could never be written back within writtenBack_ bytes; nothing when it
  // may be built. Each object written takes its marker, a place in the
  // offset table and, but the top level, a reference: three bytes at
  // least. Each byte of text and data takes two thirds of a byte at least
  // (a character of three bytes of UTF-8 is two of UTF-16). Only a top-level
  // dictionary whose keys are counted as the built value holds them is
  // looked at, without the entries that `replaced_` names.
  Refusal unwritable() {
    const Checked<Object> top = objectAt(list_, list_.root);
    if (!counted_ || !top || top->kind() != kDict) return std::nullopt;
    uint64_t objects = 1;
    uint64_t text = 0;
    std::string key;
    for (uint64_t i = 0; i < top->count; ++i) {
      const uint64_t keyObject = list_.referenceAt(top->body + i * list_.refSize);
      const uint64_t valueObject = list_.referenceAt(top->body + (top->count + i) * list_.refSize);
      if (replaced_) {
        key.clear();
        const Checked<Object> read = objectAt(list_, keyObject);  // a string, as counted_ holds
        if (!read || !textOf(list_, *read, &key)) return std::nullopt;
        if (replaced_(key)) continue;
      }
      objects += objects_[keyObject] + objects_[valueObject];
      text += text_[keyObject] + text_[valueObject];
    }
    const uint64_t least = kHeaderSize + kTrailerSize - 1 + 3 * objects + 2 * text / 3;
    if (least > writtenBack_) return largerThan(writtenBack_);
    return std::nullopt;
  }

  // Adds a measured item to the object on top of the stack.
  Refusal add(int height, uint64_t objects, uint64_t text) {
    Frame& parent = stack_.back();
    parent.height = std::max(parent.height, height + 1);
    parent.objects += objects;
    parent.text += text;
    if (parent.objects > list_.bytes.size()) return kExpandsPastSize;
    if (parent.text > kMostTextBytes) return kTextExpandsPastSize;
    return std::nullopt;
  }

  const Layout& list_;
  const int maxDepth_;
  const uint64_t writtenBack_;  // 0: the list is not to be written back
  const std::function<bool(const std::string&)>& replaced_;
  std::vector<uint8_t> state_;
  std::vector<uint8_t> heights_;
  std::vector<uint32_t> objects_;
  std::vector<uint64_t> text_;
  std::vector<uint32_t> references_;
  std::vector<Frame> stack_;
  bool keyNotString_ = false;  // some dictionary has a key that is no string
  // For a list to be written back: whether every dictionary measured has
  // distinct string keys, and the hashes of the keys' texts by object.
  bool counted_ = true;
  std::vector<uint64_t> keyHashes_;
  std::vector<uint64_t> hashes_;  // of the keys of one dictionary
  std::string keyText_;          // of one key
};

// Counts in `references` how many times the value of `root` takes each
// object it holds as a value (`root` once; keys are not counted), in a list
// the measuring pass found readable: each object is opened once.
void countReferences(const Layout& list, uint64_t root, std::vector<uint32_t>& references) {
  references[root] = 1;
  std::vector<uint64_t> unopened{root};
  while (!unopened.empty()) {
    const Checked<Object> read = objectAt(list, unopened.back());
    unopened.pop_back();
    if (!read || !read->isContainer()) continue;
    const uint64_t values = read->body + (read->kind() == kDict ? read->count * list.refSize : 0);
    for (uint64_t i = 0; i < read->count; ++i) {
      const uint64_t child = list.referenceAt(values + i * list.refSize);
      if (references[child]++ == 0) unopened.push_back(child);
    }
  }
}

// The building pass, over a list the measuring pass found readable: each
// object is decoded once, and a shared one is kept until the last of its
// references takes it, the others taking copies. A key is decoded where its
// dictionary takes it, and counted among no references. `references` holds
// how many times the value built takes each object, by its number, and is
// all 0 once it is built.
class Builder {
 public:
  Builder(const Layout& list, std::vector<uint32_t>& references)
      : list_(list), references_(references) {}

  // The value of `root`.
  Read run(uint64_t root) {
    RETURN_IF_ERROR(take(root));
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.left > 0) {
        const uint64_t child = list_.referenceAt(top.next);
        top.next += list_.refSize;
        --top.left;
        RETURN_IF_ERROR(take(child));
        continue;
      }
      const uint64_t object = top.object;
      PropertyValue value =
          top.isDict ? PropertyValue(std::move(top.dict)) : PropertyValue(std::move(top.array));
      stack_.pop_back();
      RETURN_IF_ERROR(built(object, std::move(value)));
    }
    if (!top_) return refused(kNotAList);
    return std::move(*top_);
  }

 private:
  // A container being built: its values' references not yet taken, and
  // for a dictionary the key of the next value.
  struct Frame {
    uint64_t object;
    bool isDict;
    uint64_t next;  // offset of the next value's reference
    uint64_t left;  // values not yet taken
    uint64_t key;   // offset of the next value's key's reference
    PropertyValue::Array array;
    PropertyValue::Dict dict;
  };

  // Takes the value of `object` into the container on top of the stack,
  // or opens it when it is a container not yet built.
  Checked<void> take(uint64_t object) {
    if (const auto kept = shared_.find(object); kept != shared_.end()) {
      if (--references_[object] > 0) return place(PropertyValue(kept->second));
      PropertyValue last = std::move(kept->second);
      shared_.erase(kept);
      return place(std::move(last));
    }
    ASSIGN_OR_RETURN(const Object read, objectAt(list_, object));
    if (read.isContainer()) {
      const uint64_t values = read.kind() == kDict ? read.count * list_.refSize : 0;
      stack_.push_back(
          Frame{object, read.kind() == kDict, read.body + values, read.count, read.body, {}, {}});
      if (read.kind() != kDict) stack_.back().array.reserve(read.count);  // within the input's size
      return {};
    }
    ASSIGN_OR_RETURN(PropertyValue value, scalarOf(list_, read));
    return built(object, std::move(value));
  }

  // Places `value`, the built `object`, keeping it for its other references.
  Checked<void> built(uint64_t object, PropertyValue value) {
    if (--references_[object] > 0) shared_.emplace(object, value);
    return place(std::move(value));
  }

  // Places `value` in the container on top of the stack, or at the top.
  Checked<void> place(PropertyValue value) {
    if (stack_.empty()) {
      top_ = std::move(value);
      return {};
    }
    Frame& parent = stack_.back();
    if (!parent.isDict) {
      parent.array.push_back(std::move(value));
      return {};
    }
    ASSIGN_OR_RETURN(const Object key, objectAt(list_, list_.referenceAt(parent.key)));
    parent.key += list_.refSize;
    if (!key.isString()) return refused(kNotAList);
    std::string text;
    RETURN_IF_ERROR(textOf(list_, key, &text));
    // A key given twice takes the last of its values.
    parent.dict.insert_or_assign(std::move(text), std::move(value));
    return {};
  }

  const Layout& list_;
  std::vector<uint32_t>& references_;
  std::unordered_map<uint64_t, PropertyValue> shared_;
  std::vector<Frame> stack_;
  std::optional<PropertyValue> top_;
};

}  // namespace

Read readBinary(std::span<const uint8_t> bytes, const PropertyListLimits& limits) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return refused(kNotAList);
  ASSIGN_OR_RETURN(const Layout list, layoutOf(bytes, limits.neverWrittenBack));
  Measure measure(list, limits);
  if (Refusal refusal = measure.run()) return unexpected(std::move(*refusal));
  std::vector<uint32_t> references = std::move(measure).references();
  return Builder(list, references).run(list.root);
}

base::Expected<std::optional<BinaryEntries>, std::string> readBinaryEntries(
    std::span<const uint8_t> bytes, const PropertyListLimits& limits) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return refused(kNotAList);
  ASSIGN_OR_RETURN(const Layout list, layoutOf(bytes, limits.neverWrittenBack));
  if (Refusal refusal = Measure(list, limits).run()) return unexpected(std::move(*refusal));
  ASSIGN_OR_RETURN(const Object top, objectAt(list, list.root));
  if (top.kind() != kDict) return std::nullopt;
  BinaryEntries entries;
  for (uint64_t i = 0; i < top.count; ++i) {
    ASSIGN_OR_RETURN(const Object key, objectAt(list, list.referenceAt(top.body + i * list.refSize)));
    if (!key.isString()) return refused(kNotAList);
    std::string text;
    RETURN_IF_ERROR(textOf(list, key, &text));
    // A key given twice takes the last of its values. Writers mostly give
    // the keys in order.
    entries.insert_or_assign(entries.end(), std::move(text),
                             list.referenceAt(top.body + (top.count + i) * list.refSize));
  }
  return entries;
}

Read buildBinaryValue(std::span<const uint8_t> bytes, bool neverWrittenBack, uint64_t object,
                      std::vector<uint32_t>& references) {
  ASSIGN_OR_RETURN(const Layout list, layoutOf(bytes, neverWrittenBack));
  if (object >= list.objects) return refused(kNotAList);
  ASSIGN_OR_RETURN(const Object read, objectAt(list, object));
  if (!read.isContainer()) return scalarOf(list, read);
  if (references.size() != list.objects) references.assign(list.objects, 0);
  countReferences(list, object, references);
  Read value = Builder(list, references).run(object);
  if (!value) references.clear();  // not all taken: made afresh for the next
  return value;
}

}  // namespace platform::plist_forms
