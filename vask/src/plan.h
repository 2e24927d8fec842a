// Chunk planning: the text of one request becomes the ordered list of
// chunks a generation session speaks one after another.
//
//   ASSIGN_OR_RETURN(std::vector<Chunk> chunks,
//                    plan::chunks(tokenizer, text, normalize, frame_rate, 50));
//   ASSIGN_OR_RETURN(chunks, plan::fit_or_error(std::move(chunks), 200,
//                                               tokenizer, frame_rate));
//   // every chunk now has at most 200 tokens, in text order
//
// Everything here is a pure function of its arguments and the tokenizer,
// which is only borrowed. Tokenizer failures come back converted with
// Error::from_tensor_error. `frame_rate` is the codec's frame rate in
// frames per second.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vask/src/error.h"
#include "vask/src/preprocess/normalize.h"
#include "vask/src/tokenizer.h"

namespace vask {

// One unit of synthesis. Owns its text and tokens; moved, never shared.
struct Chunk {
  // The source text before prompt preparation: a sentence group, or a piece
  // cut out of one. Empty for a chunk made from ready token ids.
  std::string text;
  // Ids of the prepared prompt of `text` (prepare_text_prompt), without
  // special tokens.
  std::vector<TokenId> tokens;
  // Frames still generated after the model first signals end of speech.
  uint64_t frames_after_eos = 0;
  // Cap on the frames generated for this chunk: plan::frame_allowance of
  // the token count.
  uint64_t max_frames = 0;

  // The chunk of `text`: its prepared prompt encoded, with the frame values
  // that follow from it. Fails only when the tokenizer does.
  static Result<Chunk> create(std::string text, const Tokenizer& tokenizer, double frame_rate);
};

namespace plan {

// Frames allowed for `tokens` text tokens: ceil(frame_rate * (tokens / 3 + 2))
// in double precision, saturated to [0, 2^64 - 1] (NaN gives 0).
uint64_t frame_allowance(uint64_t tokens, double frame_rate);

// Normalises `text` (unless normalize.lang is none), groups its sentences
// within `max_tokens` (split_into_best_sentences) and makes one chunk per
// group, in text order. The result is never empty: a text with nothing to
// say gives InvalidInput "nothing to synthesize: the text is empty". No
// limit is enforced; a chunk may exceed `max_tokens`.
Result<std::vector<Chunk>> chunks(const Tokenizer& tokenizer, std::string_view text,
                                  preprocess::Normalize normalize, double frame_rate,
                                  uint64_t max_tokens);

// Where to cut a chunk of `words` (each without whitespace) so that each side
// holds about half of its tokens, counting every word encoded alone: after
// a sentence end if one leaves at least ceil(limit / 4) tokens on each side,
// else after a clause mark with the same rule, else after the word nearest
// the middle. Returns the number of words of the left piece, 1 to
// words.size() - 1. REQUIRES: words.size() >= 2.
Result<size_t> cut(std::span<const std::string_view> words, uint64_t limit,
                   const Tokenizer& tokenizer);

// Cuts every chunk with more than `limit` tokens at plan::cut, again and
// again, until each piece fits. A one-word piece is cut in its character
// middle when it has more than max(limit, word_limit) tokens; a piece of at
// most one character stays as it is. Chunks within the limit pass through
// untouched; the result keeps text order. Fails only when the tokenizer does.
Result<std::vector<Chunk>> fit_with_word_limit(std::vector<Chunk> chunks, uint64_t limit,
                                               uint64_t word_limit, const Tokenizer& tokenizer,
                                               double frame_rate);

// fit_with_word_limit with `limit` for both limits; a piece still over the
// limit gives InvalidInput "a text chunk is {n} tokens and cannot fit the
// {limit}-token limit; shorten or split it".
Result<std::vector<Chunk>> fit_or_error(std::vector<Chunk> chunks, uint64_t limit,
                                        const Tokenizer& tokenizer, double frame_rate);

}  // namespace plan
}  // namespace vask
