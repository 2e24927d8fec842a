/*
 * Turns JSON text into a tree of small values and answers questions about that tree. The parser
 * first copies the input, so that strings and numbers can point into the copy; decoded strings and
 * the element arrays go into blocks the document also owns. Finished values wait on shared stacks
 * until their container closes, then move into one contiguous array that the container's value
 * points to. Lookups afterwards just walk those arrays. Sizes are held in 32 bits, which is why
 * longer input is refused before any parsing.
 */
#include "json/value.h"

#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

namespace json {

Number Value::number() const {
  return Number{std::string_view(static_cast<const char*>(ptr_), size_), static_cast<Number::Kind>(kind_)};
}

std::span<const Member> Value::members() const {
  return {static_cast<const Member*>(ptr_), size_};
}

// Scans in text order and stops at the first match, so {"a":1,"a":2} gives 1 for "a". The cost
// grows with the member count, and the pointer stays valid as long as the document's storage.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : members()) {
    if (m.key.as_string() == key) return &m.value;
  }
  return nullptr;
}

// Collects the keys as views, without copying them, and stops when an insert finds its key already
// there. For {"a":1,"b":2,"a":3} it returns the third member, not the first.
const Member* Value::first_duplicate() const {
  if (!is_object()) return nullptr;
  std::unordered_set<std::string_view> seen;
  seen.reserve(size_);
  for (const Member& m : members()) {
    if (!seen.insert(m.key.as_string()).second) return &m;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return flag_ ? "boolean `true`" : "boolean `false`";
    case Type::kNumber: return json::describe(number());
    case Type::kString: return describe_string(as_string());
    case Type::kArray: return "sequence";
    case Type::kObject: return "map";
  }
  return "null";
}

// Builds a Document in one pass with an explicit stack of open containers.
class Parser {
 public:
  static Result<Document> run(std::string_view text, const ParseOptions& options);

 private:
  explicit Parser(Document& doc) : doc_(doc) {}

  // Storage that lives as long as the document; 8-byte aligned.
  void* allocate(size_t bytes) {
    // Rounds up to a multiple of 8, so the next allocation starts aligned too: 13 becomes 16, 16
    // stays 16 and 0 stays 0.
    bytes = (bytes + 7) & ~size_t{7};
    // A request that does not fit starts a new block, and the rest of the old one is left unused.
    // Blocks are never resized, so pointers already handed out stay good. A request above
    // kBlockBytes gets a block of its own size.
    if (bytes > left_) {
      const size_t size = std::max(bytes, kBlockBytes);
      doc_.blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[size]));
      next_ = doc_.blocks_.back().get();
      left_ = size;
    }
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

  // A string value; decoded text that is not a slice of the document's own
  // text copy is copied into the document.
  Value string_value(std::string_view s, std::string_view text, Position at) {
    Value v = at_position(at);
    v.type_ = Type::kString;
    v.size_ = static_cast<uint32_t>(s.size());
    // Text outside the copy sits in the scratch buffer, which the next string may overwrite, so it
    // must be copied now.
    if (s.data() >= text.data() && s.data() <= text.data() + text.size()) {
      v.ptr_ = s.data();
    } else {
      char* p = static_cast<char*>(allocate(s.size()));
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      v.ptr_ = p;
    }
    return v;
  }

  static Value at_position(Position at) {
    Value v;
    // Clamped because a large first_line plus the lines of the text can exceed 32 bits. The column
    // needs no clamp, as the input is shorter than 4 GiB.
    v.line_ = static_cast<uint32_t>(std::min<uint64_t>(at.line, std::numeric_limits<uint32_t>::max()));
    v.column_ = static_cast<uint32_t>(at.column);
    return v;
  }

  template <class T>
  const T* store(const std::vector<T>& stack, size_t base) {
    const size_t count = stack.size() - base;
    // An empty container needs no storage: a null pointer with size 0 makes an empty span.
    if (count == 0) return nullptr;
    T* p = static_cast<T*>(allocate(count * sizeof(T)));
    std::uninitialized_copy(stack.begin() + static_cast<ptrdiff_t>(base), stack.end(), p);
    return p;
  }

  static constexpr size_t kBlockBytes = 64 * 1024;
  Document& doc_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

Result<Document> Parser::run(std::string_view input, const ParseOptions& options) {
  if (input.size() >= std::numeric_limits<uint32_t>::max()) {
    return base::unexpected(Error("input too large", Position{}));
  }
  Document doc;
  doc.text_ = std::unique_ptr<char[]>(new char[input.size() + 1]);
  if (!input.empty()) std::memcpy(doc.text_.get(), input.data(), input.size());
  const std::string_view text(doc.text_.get(), input.size());
  Parser p(doc);
  Reader r(text, options.first_line);

  struct Open {
    bool object;
    bool first;
    size_t base;  // where this container's items or members start on their stack
    Value value;  // the container's own position
    Value key;    // key of the member being read
  };
  // All open containers share the two stacks below, each owning the part from its base up. In
  // [1,[2,3]] the inner array has base 1; at its end 2 and 3 are copied out, items shrinks back to
  // [1], and the inner array is pushed as the second item.
  std::vector<Open> open;
  std::vector<Value> items;
  std::vector<Member> members;
  std::string scratch;
  std::string_view key;

  for (;;) {
    const int c = r.peek();
    const Position at = r.next_byte_position();
    Value v = at_position(at);
    bool opened = false;
    switch (c) {
      case -1: return base::unexpected(r.peek_error("EOF while parsing a value"));
      case 'n': RETURN_IF_ERROR(r.parse_null()); break;
      case 't':
      case 'f': {
        ASSIGN_OR_RETURN(v.flag_, r.parse_bool());
        v.type_ = Type::kBool;
        break;
      }
      case '"': {
        ASSIGN_OR_RETURN(std::string_view s, r.parse_string(scratch));
        v = p.string_value(s, text, at);
        break;
      }
      case '[':
      case '{': {
        r.begin_container();
        // Tested before the push, so with max_depth 1 the second bracket of [[1]] finds one
        // container open and is refused.
        if (open.size() >= options.max_depth) {
          return base::unexpected(r.peek_error("recursion limit exceeded"));
        }
        v.type_ = c == '{' ? Type::kObject : Type::kArray;
        open.push_back({c == '{', true, c == '{' ? members.size() : items.size(), v, Value()});
        opened = true;
        break;
      }
      default: {
        if (c != '-' && (c < '0' || c > '9')) return base::unexpected(r.peek_error("expected value"));
        ASSIGN_OR_RETURN(Number n, r.parse_number());
        v.type_ = Type::kNumber;
        v.ptr_ = n.text.data();
        v.size_ = static_cast<uint32_t>(n.text.size());
        v.kind_ = static_cast<uint8_t>(n.kind);
      }
    }
    // Hand the value to its container; close containers that end here.
    for (;;) {
      // A container just opened has no finished value to hand over, so it goes straight to asking
      // for its first element or key.
      if (!opened) {
        if (open.empty()) {
          RETURN_IF_ERROR(r.end());
          doc.root_ = v;
          return doc;
        }
        Open& top = open.back();
        if (top.object) {
          members.push_back(Member{top.key, v});
        } else {
          items.push_back(v);
        }
      }
      opened = false;
      Open& top = open.back();
      if (!top.object) {
        ASSIGN_OR_RETURN(bool more, r.next_element(top.first));
        if (more) break;
        RETURN_IF_ERROR(r.end_array());
        // Starts from the value saved at the opening bracket, which keeps the container's type and
        // position. The next turn of this loop hands it to its parent.
        v = top.value;
        v.ptr_ = p.store(items, top.base);
        v.size_ = static_cast<uint32_t>(items.size() - top.base);
        // Must come after the copy and the size, which both still read the tail of the stack.
        items.resize(top.base);
      } else {
        Position key_at;
        ASSIGN_OR_RETURN(bool more, r.next_key(top.first, scratch, key, &key_at));
        if (more) {
          // Stored before parsing goes on, because a string value that follows reuses the scratch
          // buffer the key may lie in.
          top.key = p.string_value(key, text, key_at);
          RETURN_IF_ERROR(r.parse_colon());
          break;
        }
        RETURN_IF_ERROR(r.end_object());
        v = top.value;
        v.ptr_ = p.store(members, top.base);
        v.size_ = static_cast<uint32_t>(members.size() - top.base);
        members.resize(top.base);
      }
      open.pop_back();
    }
  }
}

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  return Parser::run(text, options);
}

}  // namespace json
