// Feeds arbitrary bytes to the tree parser and to the skipping reader, which
// must agree on what is valid, and walks every tree that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace {

// Pending nodes wait on a heap vector instead of the call stack, because the depth limit set below
// lets trees nest far deeper than recursion could follow.
void walk(const json::Value& root) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    (void)v->describe();
    switch (v->type()) {
      case json::Type::kNumber: {
        const json::Number n = v->number();
        (void)n.to_u64();
        (void)n.to_i64();
        (void)n.to_f32();
        break;
      }
      case json::Type::kString: (void)json::quote(v->as_string()); break;
      case json::Type::kArray:
        for (const json::Value& item : v->items()) todo.push_back(&item);
        break;
      case json::Type::kObject:
        (void)v->first_duplicate();
        for (const json::Member& m : v->members()) todo.push_back(&m.value);
        break;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options;
  // skip_value() has no depth limit, so the parser's is raised out of reach; with a small one, a
  // valid but deeply nested input would fail in one reader, pass in the other and abort.
  options.max_depth = 1u << 30;
  auto doc = json::parse(text, options);
  json::Reader r(text);
  json::Status skipped = r.skip_value();
  // skip_value() stops right after the first value, so end() adds the check for leftover bytes
  // that parse() makes itself.
  if (skipped.ok()) skipped = r.end();
  if (doc.ok() != skipped.ok()) abort();
  if (!doc.ok() && doc.error().to_string() != skipped.error().to_string()) abort();
  if (doc.ok()) walk(doc->root());
  return 0;
}
