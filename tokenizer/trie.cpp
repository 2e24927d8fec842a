/*
 * Builds the trie level by level from sorted keys and finds a child by binary search. Because the
 * queue finishes one node before the next, the children of a node sit side by side, so a first
 * index and a count describe them.
 */
#include "tokenizer/trie.h"

#include <algorithm>
#include <deque>

namespace tokenizer {

void PrefixTrie::build(std::vector<std::pair<std::string_view, uint32_t>> keys) {
  // string_view orders bytes as unsigned values, the order child() searches in.
  std::sort(keys.begin(), keys.end());
  nodes_.clear();
  labels_.clear();
  nodes_.push_back({0, 0, -1});
  labels_.push_back(0);
  struct Work {
    uint32_t node;
    size_t lo, hi, depth;
  };
  std::deque<Work> queue;
  queue.push_back({0, 0, keys.size(), 0});
  while (!queue.empty()) {
    Work w = queue.front();
    queue.pop_front();
    size_t lo = w.lo;
    while (lo < w.hi && keys[lo].first.size() == w.depth) {
      // Among equal keys the smallest value sorts first and is kept. The root takes no value,
      // which drops empty keys.
      if (w.depth > 0 && nodes_[w.node].value < 0) nodes_[w.node].value = keys[lo].second;
      ++lo;
    }
    nodes_[w.node].first_child = static_cast<uint32_t>(nodes_.size());
    while (lo < w.hi) {
      unsigned char b = static_cast<unsigned char>(keys[lo].first[w.depth]);
      size_t hi = lo;
      while (hi < w.hi && static_cast<unsigned char>(keys[hi].first[w.depth]) == b) ++hi;
      uint32_t node = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back({0, 0, -1});
      labels_.push_back(b);
      ++nodes_[w.node].child_count;
      queue.push_back({node, lo, hi, w.depth + 1});
      lo = hi;
    }
  }
}

uint32_t PrefixTrie::child(uint32_t node, unsigned char b) const {
  const Node& n = nodes_[node];
  auto begin = labels_.begin() + n.first_child;
  auto end = begin + n.child_count;
  auto it = std::lower_bound(begin, end, b);
  if (it == end || *it != b) return kNoNode;
  return static_cast<uint32_t>(it - labels_.begin());
}

}  // namespace tokenizer
