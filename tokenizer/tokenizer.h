// A tokenizer read from a Hugging Face "tokenizer.json" file: text to token
// ids and back.
//
//   ASSIGN_OR_RETURN(tokenizer::Tokenizer tok, tokenizer::Tokenizer::from_file(path));
//   ASSIGN_OR_RETURN(std::vector<uint32_t> ids, tok.encode("Hello world"));
//   ASSIGN_OR_RETURN(std::string text, tok.decode(ids));
//
// The pipeline is the file's: added tokens are split out of the raw text
// (and, after normalisation, out of the normalised text), the rest is
// normalised, pre-tokenised into words and tokenised by the model. Files
// using a component this library does not implement fail to load with a
// message naming it; they are never tokenised approximately.
//
// Thread safety: a Tokenizer is immutable after loading; all const methods
// may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/error.h"

namespace tokenizer {

struct TokenizerConfig;

class Tokenizer {
 public:
  // Largest text encode() accepts, in bytes.
  static constexpr size_t kMaxTextBytes = 4u << 20;

  // Reads and parses a tokenizer file. kIo when the file cannot be read,
  // kInvalidFile / kUnsupported when its content cannot be used.
  static Result<Tokenizer> from_file(const std::string& path);
  // Parses the JSON text of a tokenizer file.
  static Result<Tokenizer> from_json(std::string_view json_text);
  // Builds from a description; fails when the parts do not fit together
  // (for example an added token whose id disagrees with the vocabulary).
  static Result<Tokenizer> from_config(TokenizerConfig config);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of `text` (UTF-8). With `add_special_tokens` the file's
  // post-processor adds its marker tokens (for example start and end of
  // sequence); without, the ids stand for the text alone. Fails
  // (kInvalidInput) on invalid UTF-8, text over kMaxTextBytes, or text the
  // model cannot represent (no unknown token).
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens = false) const;

  // Text of `ids`. Ids the tokenizer does not know are skipped; with
  // `skip_special_tokens` so are special tokens.
  Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special_tokens = true) const;

  // Id of a token string (added tokens first, then the model's vocabulary).
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // String of a token id.
  std::optional<std::string> id_to_token(uint32_t id) const;
  // One past the largest id this tokenizer can produce.
  uint64_t vocab_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace tokenizer
