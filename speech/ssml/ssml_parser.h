// SSMLParser: the hosts' front end for text to speak.
//
//   ParsedSpeechRequest r = SSMLParser::parse(request);   // SSML or plain text
//   for (const std::string& piece : SSMLParser::splitIntoChunks(r.text, 280))
//     speak(piece);                                        // then apply r.rateMultiplier
//
// `parse` understands a small subset of SSML: break (a pause, read as ", "),
// p and s ends (read as ". "), a prosody rate, and skipped audio and desc
// content. Anything that is not well-formed markup is read as text with its
// tags removed. Every result goes through `normalizeText`.
//
// All three operations keep no state, never fail and are safe to call from any
// thread at the same time. Inputs are UTF-8; invalid sequences are read as
// U+FFFD. Results are valid UTF-8. Character counts are counts of
// user-perceived characters (extended grapheme clusters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel {

struct ParsedSpeechRequest {
  std::string text;             // the text to speak, cleaned; may be empty
  float rateMultiplier = 1.0f;  // speaking-rate factor, always in [0.5, 2.0]
};

namespace SSMLParser {

// Turns a request (SSML or plain text) into the text to speak and one rate
// multiplier for the whole request. A blank request gives an empty text and
// rate 1.0. A well-formed document that yields only white space (a break
// yields a comma and a p or s end a full stop; the content of audio and desc
// yields nothing) gives an empty text and rate 1.0 when its root element is
// speak (in any letter case), and is read as written, tags included,
// otherwise. A document with a document type declaration, or one that is
// not well-formed, is read as text with every tag replaced by a space (rate
// 1.0). External entities are never read; the input is read as UTF-8
// whatever its encoding declaration says.
ParsedSpeechRequest parse(std::string_view request);

// Decodes the entities &amp; &lt; &gt; &quot; &apos; (in that order, so an
// escaped entity is decoded twice), collapses runs of whitespace to one space,
// drops whitespace in front of , . ; : ! ? and trims both ends.
std::string normalizeText(std::string_view text);

// Cuts `text` into pieces of at most `maxChars` characters at whitespace, in
// text order. The trimmed text is returned whole when it fits; otherwise its
// words are joined by single spaces, and a piece also ends after a word ending
// in . ! or ? once it holds 80 characters or more. A word longer than
// `maxChars` forms a piece of its own and is never cut. A blank text gives no
// piece.
std::vector<std::string> splitIntoChunks(std::string_view text, int64_t maxChars);

}  // namespace SSMLParser
}  // namespace quorrel
