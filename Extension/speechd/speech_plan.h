// How the module speaks one message: the SSML the server sends, cut at the
// server's own index marks, and long sentences cut further, into requests
// for the audio unit, with the index marks to report between them.
//
//   auto plan = planSpeech("<speak>One.<mark name=\"__spd_0\"/> Two.</speak>", 1.0);
//   // plan->stretches: "<speak>One.</speak>" (then mark __spd_0), "<speak> Two.</speak>"
//
// The server puts a mark named "__spd_N" after every sentence; it resumes a
// paused message from the last one reported. The audio unit speaks a
// request whole and cannot tell where inside it a mark falls, so the module
// hands it the stretches between those marks as requests of their own and
// reports each mark once the audio before it is out. The unit delivers a
// request's audio only once it is synthesised whole, so a sentence longer
// than a stretch's limit (a line without a sentence end, as lists, file
// names and chat read) is cut further where a clause or word ends
// (stretch_cuts.h): the first stretch of the message short, so that it
// starts to sound soon, and every stretch bounded, so that a stop never
// waits long for the synthesis in progress. Text in CDATA sections is not
// cut. Other marks are reported at the end of the stretch that holds them
// (never before their place); marks ahead of any text, at the start of it.
//
// Each stretch is a well-formed document of its own: the elements open at a
// cut are closed before it and opened again after it (with their
// attributes), except sentences and paragraphs ("s", "p"), which are kept
// only in the stretch where they end, so that a cut adds no sentence end.
// Marks, comments and processing instructions are left out, and so is the
// text of "audio" and "desc" elements (a sound's fallback, a description),
// which the unit does not speak: it is neither measured nor cut. Every
// stretch holds text the unit speaks (more than white space): the unit
// has nothing to say for a request without any. A speaking rate other than
// 1 wraps the root's content in <prosody rate="R%">. A document
// whose cuts would write it out many times over (deep nesting, long
// attributes, many marks) is cut at the server's marks alone, or when even
// those would, is one stretch, its marks reported at its end: the plan never
// grows much beyond the message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/speechd/stretch_cuts.h"
#include "base/expected.h"

namespace quorrel::speechd {

struct SpeechStretch {
  std::string ssml;                     // a request for the audio unit
  std::vector<std::string> marksAfter;  // reported once its audio is out, in order
  // The message or one of the server's sentences ends with it: where a
  // pause can end the message, since the server resumes from the mark after
  // it. A stretch cut from inside a sentence does not.
  bool endsSentence = true;
};

struct SpeechPlan {
  std::vector<std::string> marksBefore;  // reported before any audio
  std::vector<SpeechStretch> stretches;  // empty when the message holds no text
};

// How a run of text (the characters between two pieces of markup) is to be
// read; nothing leaves it as it is.
using TextReader = std::function<std::string(std::string_view)>;

// The plan for an SSML message and a rate multiplier, its text read by
// `readText` and its sentences cut within `limits` (its first stretch
// within `limits.first`), or why the message cannot be spoken: not
// well-formed XML (or not UTF-8), or a document type declaration (refused,
// so that no entity it declares is ever expanded).
base::Expected<SpeechPlan, std::string> planSpeech(std::string_view ssml, double rateMultiplier,
                                                   const TextReader& readText = {},
                                                   StretchLimits limits = {});

// A plain text as an SSML document: <speak> and the text, escaped.
std::string textDocument(std::string_view text);

// A message that planSpeech refuses, as a well-formed document of its text
// and marks, read leniently: every tag is taken out and leaves a space, a
// mark (<mark name="..."/>) stays; comments, processing instructions and
// declarations (a document type with its entities too) go; the text of
// CDATA sections stays; the five predefined entities and character
// references are decoded and any other "&" stands as written; bytes that are
// not UTF-8 read as U+FFFD and characters XML does not allow as spaces.
std::string lenientDocument(std::string_view message);

}  // namespace quorrel::speechd
