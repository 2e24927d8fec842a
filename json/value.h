// A JSON document tree.
//
//   ASSIGN_OR_RETURN(json::Document doc, json::parse(text));
//   const json::Value& root = doc.root();
//   if (const json::Value* v = root.find("vocab"); v && v->is_object())
//     for (const json::Member& m : v->members()) use(m.key.as_string(), m.value.number().to_u64());
//
// A Document owns a copy of the text and every node; Values are small
// read-only handles into it and stay valid as long as their Document (moving
// the Document keeps them valid). Objects keep their members in text order,
// repeated keys included. Numbers keep their literal text, so integer and
// float reads are exact and range-checked. Every value knows where it starts
// in the text.
//
// Parsing is one linear pass without recursion; nesting deeper than
// `ParseOptions::max_depth` is refused, and memory is a small constant times
// the text size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  Value() = default;  // null at no position

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  // Line (from 1) and column (from 1, in bytes) of the value's first byte.
  Position position() const { return Position{line_, column_}; }

  // REQUIRES: is_bool().
  bool as_bool() const { return flag_; }
  // REQUIRES: is_number().
  Number number() const;
  // Decoded UTF-8 text. REQUIRES: is_string().
  std::string_view as_string() const { return std::string_view(static_cast<const char*>(ptr_), size_); }
  // REQUIRES: is_array().
  std::span<const Value> items() const { return {static_cast<const Value*>(ptr_), size_}; }
  // REQUIRES: is_object().
  std::span<const Member> members() const;
  // Elements of an array or members of an object; 0 otherwise.
  size_t size() const { return is_array() || is_object() ? size_ : 0; }

  // The first member named `key`, or nullptr (also when not an object).
  const Value* find(std::string_view key) const;
  // The first member whose key repeats an earlier key, or nullptr.
  const Member* first_duplicate() const;

  // How error messages name this value: "null", "boolean `true`",
  // "integer `5`", "floating point `8.0`", "string \"a\"", "sequence", "map".
  std::string describe() const;

 private:
  friend class Parser;
  Type type_ = Type::kNull;
  bool flag_ = false;      // bool value; for numbers: the Number::Kind
  uint8_t kind_ = 0;
  uint32_t size_ = 0;      // bytes of a string or number text; elements; members
  const void* ptr_ = nullptr;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

struct Member {
  Value key;  // a string
  Value value;
};

struct ParseOptions {
  // Containers may nest this deep at most ([[1]] has depth 2).
  uint32_t max_depth = 128;
  // Line number of the first line of the text (for text cut from a file).
  uint32_t first_line = 1;
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }

 private:
  friend class Parser;
  Document() = default;
  std::unique_ptr<char[]> text_;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;  // node and string storage
  Value root_;
};

// Parses one JSON value followed only by whitespace. Texts of 4 GiB or more
// are refused ("input too large"). Errors carry the reader's texts and
// positions (json/reader.h), plus "recursion limit exceeded".
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace json
