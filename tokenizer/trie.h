// A byte trie over a fixed set of keys, answering "which keys are prefixes of
// this text". Children of a node are stored contiguously, sorted by byte;
// building is iterative, so long keys cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizer {

class PrefixTrie {
 public:
  // Builds from (key, value) pairs; for a key listed twice the smaller value
  // is kept. Empty keys are ignored. The keys need not outlive the trie.
  void build(std::vector<std::pair<std::string_view, uint32_t>> keys);

  // Calls fn(length, value) for each key that is a prefix of `text`,
  // shortest first.
  template <class F>
  void prefixes(std::string_view text, F&& fn) const {
    if (nodes_.empty()) return;
    uint32_t node = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNoNode) return;
      if (nodes_[node].value >= 0) fn(i + 1, static_cast<uint32_t>(nodes_[node].value));
    }
  }

 private:
  static constexpr uint32_t kNoNode = 0xFFFFFFFFu;
  struct Node {
    uint32_t first_child;
    uint32_t child_count;
    int64_t value;  // -1: no key ends here
  };
  uint32_t child(uint32_t node, unsigned char b) const;

  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;  // label of each node
};

}  // namespace tokenizer
