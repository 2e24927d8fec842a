/*
 * Adapts the tokenizer library to the Tokenizer interface. open() loads the file into a Tok that
 * encode() and decode() then only read. Library failures come back as tensor errors with the
 * library's message, to which open() adds the quoted path.
 */
#include "vask/src/tok.h"

#include "json/reader.h"

namespace vask {

tensor::Result<Tok> Tok::open(const std::string& path) {
  auto loaded = tokenizer::Tokenizer::from_file(path);
  if (!loaded.ok()) {
    return tensor::fail("path: " + json::quote(path) + " " + loaded.error().message());
  }
  return Tok(std::move(loaded).value());
}

tensor::Result<std::vector<TokenId>> Tok::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text, /*add_special_tokens=*/false);
  if (!ids.ok()) return tensor::fail(ids.error().message());
  return std::move(ids).value();
}

tensor::Result<std::string> Tok::decode(const std::vector<TokenId>& ids) const {
  auto text = tokenizer_.decode(ids, /*skip_special_tokens=*/true);
  if (!text.ok()) return tensor::fail(text.error().message());
  return std::move(text).value();
}

}  // namespace vask
