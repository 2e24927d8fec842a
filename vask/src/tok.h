// Tok: the engine's tokenizer, a Hugging Face "tokenizer.json" file loaded
// into the tokenizer library.
//
//   ASSIGN_OR_RETURN(vask::Tok tok, vask::Tok::open(dir + "/tokenizer.json"));
//   ASSIGN_OR_RETURN(std::vector<vask::TokenId> ids, tok.encode(text));
//
// encode() never adds start, end or separator tokens, whatever the file's
// post-processor says; decode() skips special tokens. A Tok is immutable
// after open() and safe to use from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"
#include "tokenizer/tokenizer.h"
#include "vask/src/tokenizer.h"

namespace vask {

class Tok : public Tokenizer {
 public:
  // Loads the tokenizer file at `path`. On failure the error's message is
  // `path: "{path}" {reason}`, the path quoted with escapes and the reason
  // being the tokenizer library's message.
  static tensor::Result<Tok> open(const std::string& path);

  Tok(Tok&&) noexcept = default;
  Tok& operator=(Tok&&) noexcept = default;

  tensor::Result<std::vector<TokenId>> encode(std::string_view text) const override;
  tensor::Result<std::string> decode(const std::vector<TokenId>& ids) const override;

  // The loaded tokenizer, for callers that need more than the interface.
  const tokenizer::Tokenizer& library() const { return tokenizer_; }

 private:
  explicit Tok(tokenizer::Tokenizer t) : tokenizer_(std::move(t)) {}
  tokenizer::Tokenizer tokenizer_;
};

}  // namespace vask
