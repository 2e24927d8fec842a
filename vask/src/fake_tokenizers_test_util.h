// Small tokenizers for the text-planning tests, each making token counts
// exact by construction. Test-only.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/white_space.h"
#include "tensor/error.h"
#include "vask/src/preprocess/unicode.h"
#include "vask/src/tokenizer.h"

namespace vask::testing {

// One token per code point (the id is the code point); decodes exactly.
class CharTokenizer : public Tokenizer {
 public:
  tensor::Result<std::vector<TokenId>> encode(std::string_view text) const override {
    if (!fail_on_.empty() && text.find(fail_on_) != std::string_view::npos)
      return tensor::fail("cannot encode " + std::string(text));
    std::vector<TokenId> ids;
    for (char32_t c : preprocess::decode_utf8(text)) ids.push_back(static_cast<TokenId>(c));
    return ids;
  }
  tensor::Result<std::string> decode(const std::vector<TokenId>& ids) const override {
    std::u32string s;
    for (TokenId id : ids) s.push_back(static_cast<char32_t>(id));
    return preprocess::encode_utf8(s);
  }
  // encode fails for any text containing `s`.
  void fail_on(std::string s) { fail_on_ = std::move(s); }

 private:
  std::string fail_on_;
};

// Word pieces: every ASCII punctuation character is a token of its own, and
// every other run of non-space characters is one token. A piece that follows
// whitespace keeps one leading space, which decoding drops at the very start
// of the result. Ids are given out in order of first appearance.
class PieceTokenizer : public Tokenizer {
 public:
  tensor::Result<std::vector<TokenId>> encode(std::string_view text) const override {
    if (!fail_on_.empty() && text.find(fail_on_) != std::string_view::npos)
      return tensor::fail("cannot encode " + std::string(text));
    std::vector<TokenId> ids;
    std::string piece;
    bool space = false;
    auto flush = [&] {
      if (piece.empty()) return;
      ids.push_back(id_of((space ? " " : "") + piece));
      space = false;
      piece.clear();
    };
    for (size_t pos = 0; pos < text.size();) {
      const size_t begin = pos;
      const char32_t c = preprocess::next_char(text, pos);
      if (base::unicode::is_white_space(c)) {
        flush();
        space = true;
      } else if (preprocess::is_ascii_punct(c)) {
        flush();
        piece = std::string(1, static_cast<char>(c));
        flush();
      } else {
        piece.append(text.substr(begin, pos - begin));
      }
    }
    flush();
    return ids;
  }
  tensor::Result<std::string> decode(const std::vector<TokenId>& ids) const override {
    ++decodes_;
    std::string out;
    std::lock_guard<std::mutex> lock(mu_);
    for (TokenId id : ids) {
      if (id >= pieces_.size()) return tensor::fail("unknown id " + std::to_string(id));
      out += pieces_[id];
    }
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }
  void fail_on(std::string s) { fail_on_ = std::move(s); }
  int decodes() const { return decodes_; }

 private:
  TokenId id_of(const std::string& piece) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = ids_.emplace(piece, static_cast<TokenId>(pieces_.size()));
    if (added) pieces_.push_back(piece);
    return it->second;
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, TokenId> ids_;
  mutable std::vector<std::string> pieces_;
  mutable std::atomic<int> decodes_{0};
  std::string fail_on_;
};

// Fixed ids for every text, and a fixed text per id; counts its calls.
class TableTokenizer : public Tokenizer {
 public:
  TableTokenizer(std::vector<TokenId> ids, std::map<TokenId, std::string> texts)
      : ids_(std::move(ids)), texts_(std::move(texts)) {}
  tensor::Result<std::vector<TokenId>> encode(std::string_view) const override { return ids_; }
  tensor::Result<std::string> decode(const std::vector<TokenId>& ids) const override {
    ++decodes_;
    std::string out;
    for (TokenId id : ids) {
      auto it = texts_.find(id);
      if (it == texts_.end()) return tensor::fail("cannot decode " + std::to_string(id));
      out += it->second;
    }
    return out;
  }
  int decodes() const { return decodes_; }

 private:
  std::vector<TokenId> ids_;
  std::map<TokenId, std::string> texts_;
  mutable std::atomic<int> decodes_{0};
};

}  // namespace vask::testing
