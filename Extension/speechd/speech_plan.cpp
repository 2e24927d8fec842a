#include "Extension/speechd/speech_plan.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/white_space.h"

namespace quorrel::speechd {
namespace {

constexpr std::string_view kServerMarkPrefix = "__spd_";

// What the parse saw, in document order, and where the plan cuts it.
struct Event {
  enum class Kind {
    start,
    end,
    text,
    mark,
    sentenceEnd,  // a mark of the server's after a sentence, where the plan cuts
    stretchEnd,   // a cut inside a sentence
  };
  Kind kind;
  size_t element = 0;  // start and end: the element's number, in order of starts
  std::string text;    // text: the characters; mark and sentenceEnd: the name
  bool cdata = false;  // text inside a CDATA section
};

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  size_t endEvent = 0;  // index of its end event
};

// A message as parsed: its events and its elements (the root first).
struct Document {
  std::vector<Event> events;
  std::vector<Element> elements;
};

// Whether an event is text the audio unit speaks: character data outside
// CDATA sections that holds more than white space (Unicode's White_Space,
// which the unit's parser trims). A request whose text is all white space
// is one the unit has nothing to say for: no stretch is made of one.
bool isSpokenText(const Event& e) {
  if (e.kind != Event::Kind::text || e.cdata) return false;
  for (size_t at = 0; at < e.text.size();) {
    if (!base::unicode::is_white_space(base::utf8::next_lossy(e.text, at))) return true;
  }
  return false;
}

// The content of these elements is not spoken: the unit's parser drops the
// text inside them (at any depth), a sound's fallback text or a
// description. Their names match in any letter case, as there (no letter
// outside ASCII lower-cases to one of theirs).
bool skipsItsText(std::string_view name) {
  return base::equals_ignoring_ascii_case(name, "audio") || base::equals_ignoring_ascii_case(name, "desc");
}

class Collector {
 public:
  Collector(XML_Parser parser, Document& document) : parser_(parser), d_(document) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Collector::onStart, &Collector::onEnd);
    XML_SetCharacterDataHandler(parser, &Collector::onText);
    XML_SetCdataSectionHandler(parser, &Collector::onCdataStart, &Collector::onCdataEnd);
    XML_SetStartDoctypeDeclHandler(parser, &Collector::onDoctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  bool refusedDoctype = false;

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto& c = *static_cast<Collector*>(self);
    if (base::equals_ignoring_ascii_case(name, "mark")) {
      std::optional<std::string> markName;
      for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        if (std::string_view(a[0]) == "name") markName = a[1];
      }
      c.open_.push_back(kMark);
      if (markName) c.d_.events.push_back({Event::Kind::mark, 0, *markName, false});
      return;
    }
    if (skipsItsText(name)) ++c.skipDepth_;
    Element e{name, {}, 0};
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) e.attributes.emplace_back(a[0], a[1]);
    c.open_.push_back(c.d_.elements.size());
    c.d_.events.push_back({Event::Kind::start, c.d_.elements.size(), {}, false});
    c.d_.elements.push_back(std::move(e));
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto& c = *static_cast<Collector*>(self);
    const size_t element = c.open_.back();
    c.open_.pop_back();
    if (element == kMark) return;
    if (skipsItsText(name)) --c.skipDepth_;
    c.d_.elements[element].endEvent = c.d_.events.size();
    c.d_.events.push_back({Event::Kind::end, element, {}, false});
  }
  static void onText(void* self, const XML_Char* s, int length) {
    auto& c = *static_cast<Collector*>(self);
    // Text that is not spoken is neither read, nor measured, nor written.
    if (c.skipDepth_ > 0) return;
    const std::string_view text(s, static_cast<size_t>(length));
    std::vector<Event>& events = c.d_.events;
    if (!events.empty() && events.back().kind == Event::Kind::text && events.back().cdata == c.inCdata_) {
      events.back().text.append(text);
    } else {
      events.push_back({Event::Kind::text, 0, std::string(text), c.inCdata_});
    }
  }
  static void onCdataStart(void* self) { static_cast<Collector*>(self)->inCdata_ = true; }
  static void onCdataEnd(void* self) { static_cast<Collector*>(self)->inCdata_ = false; }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& c = *static_cast<Collector*>(self);
    c.refusedDoctype = true;
    XML_StopParser(c.parser_, XML_FALSE);
  }

  static constexpr size_t kMark = static_cast<size_t>(-1);
  XML_Parser parser_;
  Document& d_;
  std::vector<size_t> open_;  // open elements; kMark for an open mark
  size_t skipDepth_ = 0;      // open elements whose text is not spoken
  bool inCdata_ = false;
};

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
}

void appendCdata(std::string& out, std::string_view text) {
  out += "<![CDATA[";
  for (size_t at = 0;;) {
    const size_t end = text.find("]]>", at);
    if (end == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, end + 2 - at));
    out += "]]><![CDATA[";
    at = end + 2;
  }
  out += "]]>";
}

// "150.00%" for 1.5.
std::string percent(double multiplier) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer - 1, multiplier * 100.0,
                               std::chars_format::fixed, 2);
  *r.ptr = '%';
  return std::string(buffer, r.ptr + 1);
}

// Writes the documents of the stretches of one parse.
class Writer {
 public:
  Writer(const Document& d, double rate) : d_(d), rate_(rate) {
    stretchOfEvent_.assign(d.events.size(), 0);
  }

  // Numbers the events by stretch: events before cuts[0] are stretch 0, and
  // so on; a cut's own event belongs to no document.
  void setCuts(const std::vector<size_t>& cuts) {
    size_t stretch = 0;
    for (size_t i = 0; i < d_.events.size(); ++i) {
      while (stretch < cuts.size() && i > cuts[stretch]) ++stretch;
      stretchOfEvent_[i] = stretch;
    }
  }

  // The document of the events [first, last), with `open` the elements open
  // before `first`.
  std::string document(size_t first, size_t last, size_t stretch, std::vector<size_t> open) const {
    std::string out;
    for (const size_t element : open) startTag(out, element, stretch);
    for (size_t i = first; i < last; ++i) {
      const Event& e = d_.events[i];
      switch (e.kind) {
        case Event::Kind::start:
          startTag(out, e.element, stretch);
          open.push_back(e.element);
          break;
        case Event::Kind::end:
          endTag(out, e.element, stretch);
          open.pop_back();
          break;
        case Event::Kind::text:
          if (e.cdata) {
            appendCdata(out, e.text);
          } else {
            appendEscaped(out, e.text, false);
          }
          break;
        case Event::Kind::mark:
        case Event::Kind::sentenceEnd:
        case Event::Kind::stretchEnd:
          break;
      }
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) endTag(out, *it, stretch);
    return out;
  }

 private:
  // Sentences and paragraphs are kept only in the stretch where they end.
  bool kept(size_t element, size_t stretch) const {
    if (element == 0) return true;
    const std::string name = base::ascii_lower(d_.elements[element].name);
    if (name != "s" && name != "p") return true;
    return stretchOfEvent_[d_.elements[element].endEvent] == stretch;
  }
  void startTag(std::string& out, size_t element, size_t stretch) const {
    if (!kept(element, stretch)) return;
    const Element& e = d_.elements[element];
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attributes) {
      out += ' ';
      out += name;
      out += "=\"";
      appendEscaped(out, value, true);
      out += '"';
    }
    out += '>';
    if (element == 0 && rate_ != 1.0) out += "<prosody rate=\"" + percent(rate_) + "\">";
  }
  void endTag(std::string& out, size_t element, size_t stretch) const {
    if (!kept(element, stretch)) return;
    if (element == 0 && rate_ != 1.0) out += "</prosody>";
    out += "</";
    out += d_.elements[element].name;
    out += '>';
  }

  const Document& d_;
  const double rate_;
  std::vector<size_t> stretchOfEvent_;
};

// The bytes the tags of the elements open at each cut take to write again,
// summed over `cuts` (indices of events).
size_t reopenedBytes(const Document& d, const std::vector<size_t>& cuts) {
  size_t reopened = 0;
  std::vector<size_t> openBytes{0};  // bytes of the open elements' tags, outermost first
  size_t next = 0;
  for (size_t i = 0; i < d.events.size() && next < cuts.size(); ++i) {
    const Event& e = d.events[i];
    if (e.kind == Event::Kind::start) {
      size_t bytes = 2 * d.elements[e.element].name.size() + 5;
      for (const auto& [name, value] : d.elements[e.element].attributes) bytes += name.size() + value.size() + 4;
      openBytes.push_back(openBytes.back() + bytes);
    } else if (e.kind == Event::Kind::end) {
      openBytes.pop_back();
    } else if (i == cuts[next]) {
      reopened += openBytes.back();
      ++next;
    }
  }
  return reopened;
}

// The document of `ssml`, or why it cannot be spoken.
base::Expected<Document, std::string> parseDocument(std::string_view ssml) {
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return base::unexpected(std::string("out of memory"));
  Document d;
  Collector c(parser.get(), d);
  constexpr size_t kFeed = 1 << 16;
  for (size_t at = 0;;) {
    const size_t n = std::min(kFeed, ssml.size() - at);
    const bool final = at + n == ssml.size();
    if (XML_Parse(parser.get(), ssml.data() + at, static_cast<int>(n), final) != XML_STATUS_OK) {
      if (c.refusedDoctype) return base::unexpected(std::string("document type declarations are refused"));
      return base::unexpected("not well-formed SSML (line " +
                              std::to_string(XML_GetCurrentLineNumber(parser.get())) + "): " +
                              XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    at += n;
    if (final) break;
  }
  return d;
}

// Each text as `readText` reads it.
void readTexts(Document& d, const TextReader& readText) {
  if (!readText) return;
  for (Event& e : d.events) {
    if (e.kind == Event::Kind::text) e.text = readText(e.text);
  }
}

// Makes sentence ends of the server's marks that follow spoken text, unless
// no spoken text follows.
void findSentenceEnds(Document& d) {
  std::vector<size_t> sentenceEnds;
  bool text = false;  // spoken text since the last sentence end
  for (size_t i = 0; i < d.events.size(); ++i) {
    const Event& e = d.events[i];
    if (isSpokenText(e)) {
      text = true;
    } else if (e.kind == Event::Kind::mark && text && e.text.starts_with(kServerMarkPrefix)) {
      sentenceEnds.push_back(i);
      text = false;
    }
  }
  if (!text && !sentenceEnds.empty()) sentenceEnds.pop_back();
  for (const size_t i : sentenceEnds) d.events[i].kind = Event::Kind::sentenceEnd;
}

// Cuts the sentences (the events between two sentence ends) whose text is
// longer than a stretch into stretches (stretchCuts): a cut inside a text
// splits it, and each cut goes in as a stretchEnd event. A cut at the start
// of a text goes before the elements that open there, so that none is left
// empty before it.
void cutLongSentences(Document& d, StretchLimits limits) {
  std::vector<std::vector<size_t>> textCuts(d.events.size());  // per text event, offsets in it
  std::vector<size_t> cutsBefore(d.events.size(), 0);          // per event, cuts that go before it
  bool firstSentence = true;
  for (size_t first = 0, i = 0; i <= d.events.size(); ++i) {
    if (i < d.events.size() && d.events[i].kind != Event::Kind::sentenceEnd) continue;
    // The sentence of the events [first, i): its text, and where each text
    // event begins in it.
    std::string text;
    std::vector<std::pair<size_t, size_t>> pieces;  // event, offset in `text`
    for (size_t k = first; k < i; ++k) {
      const Event& e = d.events[k];
      if (e.kind != Event::Kind::text || e.cdata) continue;
      pieces.emplace_back(k, text.size());
      text += e.text;
    }
    const std::vector<size_t> cuts =
        stretchCuts(text, firstSentence ? limits : StretchLimits{limits.rest, limits.rest});
    size_t piece = 0;
    for (const size_t cut : cuts) {
      while (piece + 1 < pieces.size() && pieces[piece + 1].second <= cut) ++piece;
      const auto [event, offset] = pieces[piece];
      if (cut > offset) {
        textCuts[event].push_back(cut - offset);
      } else {
        size_t at = event;
        while (at > first && d.events[at - 1].kind == Event::Kind::start) --at;
        ++cutsBefore[at];
      }
    }
    first = i + 1;
    firstSentence = false;
  }

  std::vector<Event> events;
  events.reserve(d.events.size());
  for (size_t i = 0; i < d.events.size(); ++i) {
    events.insert(events.end(), cutsBefore[i], Event{Event::Kind::stretchEnd, 0, {}, false});
    Event& e = d.events[i];
    size_t from = 0;
    for (const size_t cut : textCuts[i]) {
      events.push_back({Event::Kind::text, 0, e.text.substr(from, cut - from), e.cdata});
      events.push_back({Event::Kind::stretchEnd, 0, {}, false});
      from = cut;
    }
    if (from > 0) e.text.erase(0, from);
    if (e.kind == Event::Kind::end) d.elements[e.element].endEvent = events.size();
    events.push_back(std::move(e));
  }
  d.events = std::move(events);
}

// `cuts` less those that would leave a stretch without spoken text: a cut
// with none since the cut before is passed over (what follows joins the
// stretch), and so is the last cut when none follows it.
std::vector<size_t> cutsBetweenSpokenText(const Document& d, const std::vector<size_t>& cuts) {
  std::vector<size_t> kept;
  bool text = false;  // spoken text since the last cut kept
  for (size_t i = 0, next = 0; i < d.events.size(); ++i) {
    if (next < cuts.size() && cuts[next] == i) {
      ++next;
      if (text) kept.push_back(i);
      text = false;
    } else if (isSpokenText(d.events[i])) {
      text = true;
    }
  }
  if (!text && !kept.empty()) kept.pop_back();
  return kept;
}

// Where the plan cuts the document, in increasing order: its sentence ends
// and stretch ends, each stretch holding spoken text. Each cut writes the
// open elements again: a document whose cuts would grow it far beyond the
// message's size (deep nesting, long attributes, many marks) is cut at its
// sentence ends alone, or when even those would, not at all.
std::vector<size_t> chooseCuts(const Document& d, size_t messageBytes) {
  std::vector<size_t> cuts;
  std::vector<size_t> sentenceCuts;
  for (size_t i = 0; i < d.events.size(); ++i) {
    if (d.events[i].kind == Event::Kind::sentenceEnd) sentenceCuts.push_back(i);
    if (d.events[i].kind == Event::Kind::sentenceEnd || d.events[i].kind == Event::Kind::stretchEnd) cuts.push_back(i);
  }
  cuts = cutsBetweenSpokenText(d, cuts);
  const size_t mostReopened = 4 * messageBytes + (64 << 10);
  if (reopenedBytes(d, cuts) <= mostReopened) return cuts;
  sentenceCuts = cutsBetweenSpokenText(d, sentenceCuts);
  return reopenedBytes(d, sentenceCuts) <= mostReopened ? sentenceCuts : std::vector<size_t>();
}

// The plan of the document cut at `cuts`: a stretch for each part, with the
// marks in it; none when there is no spoken text.
SpeechPlan writeStretches(const Document& d, const std::vector<size_t>& cuts, double rateMultiplier) {
  SpeechPlan plan;
  const bool anyText = std::any_of(d.events.begin(), d.events.end(), isSpokenText);
  Writer writer(d, rateMultiplier);
  writer.setCuts(cuts);
  std::vector<size_t> open;           // elements open before the current event
  std::vector<size_t> openAtFirst;    // elements open at the start of the stretch
  std::vector<std::string> pending;   // marks after text in the stretch
  size_t first = 0;
  bool textInStretch = false;
  for (size_t i = 0, next = 0; i <= d.events.size(); ++i) {
    const bool end = i == d.events.size();
    const bool cut = !end && next < cuts.size() && cuts[next] == i;
    if (cut) ++next;
    if (anyText && (cut || end)) {
      SpeechStretch& s = plan.stretches.emplace_back();
      s.ssml = writer.document(first, i, plan.stretches.size() - 1, openAtFirst);
      s.marksAfter = std::move(pending);
      s.endsSentence = end || d.events[i].kind == Event::Kind::sentenceEnd;
      if (!end && d.events[i].kind == Event::Kind::sentenceEnd) s.marksAfter.push_back(d.events[i].text);
      pending.clear();
      first = i + 1;
      openAtFirst = open;  // a cut opens and closes nothing
      textInStretch = false;
      continue;
    }
    if (end) break;
    const Event& e = d.events[i];
    switch (e.kind) {
      case Event::Kind::start:
        open.push_back(e.element);
        break;
      case Event::Kind::end:
        open.pop_back();
        break;
      case Event::Kind::text:
        if (isSpokenText(e)) textInStretch = true;
        break;
      case Event::Kind::stretchEnd:
        break;
      case Event::Kind::mark:
      case Event::Kind::sentenceEnd:  // where the plan does not cut
        if (textInStretch) {
          pending.push_back(e.text);
        } else if (plan.stretches.empty()) {
          plan.marksBefore.push_back(e.text);
        } else {
          // Nothing is spoken between the stretch before and the mark: a
          // sentence that ends there ends with that stretch.
          SpeechStretch& before = plan.stretches.back();
          before.marksAfter.push_back(e.text);
          if (e.kind == Event::Kind::sentenceEnd) before.endsSentence = true;
        }
        break;
    }
  }
  return plan;
}

}  // namespace

base::Expected<SpeechPlan, std::string> planSpeech(std::string_view ssml, double rateMultiplier,
                                                   const TextReader& readText, StretchLimits limits) {
  auto document = parseDocument(ssml);
  if (!document.ok()) return base::unexpected(std::move(document).error());
  Document& d = *document;
  readTexts(d, readText);
  findSentenceEnds(d);
  cutLongSentences(d, limits);
  return writeStretches(d, chooseCuts(d, ssml.size()), rateMultiplier);
}

std::string textDocument(std::string_view text) {
  std::string out = "<speak>";
  appendEscaped(out, text, false);
  out += "</speak>";
  return out;
}

namespace {

bool allowedInXml(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// Appends `text` as character data: U+FFFD for what is not UTF-8, a space
// for characters XML does not allow.
void appendLenientText(std::string& out, std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = base::utf8::next_lossy(text, i);
    base::utf8::append(decoded, allowedInXml(c) ? c : U' ');
  }
  appendEscaped(out, decoded, false);
}

// The character an entity or character reference `name` ("amp", "#38",
// "#x26") stands for; nothing for any other.
std::optional<char32_t> referenced(std::string_view name) {
  if (name == "amp") return U'&';
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  const auto c = static_cast<char32_t>(value);
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || !allowedInXml(c)) return std::nullopt;
  return c;
}

// `text` with its references decoded, as UTF-8 text (not yet escaped). A
// reference is taken only when its ";" is at most 12 bytes after its "&",
// and the ";" is looked for only that far: the work stays linear in the
// text, however many "&" it holds.
std::string decodeReferences(std::string_view text) {
  constexpr size_t kLongestReferenceEnd = 12;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      const std::string_view after = text.substr(i + 1, kLongestReferenceEnd);
      const size_t semicolon = after.find(';');
      if (semicolon != std::string_view::npos) {
        if (const auto c = referenced(after.substr(0, semicolon))) {
          base::utf8::append(out, *c);
          i += semicolon + 2;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The end of the tag or declaration that begins at `at` (just past its
// ">"), quoted values and bracketed parts skipped; the end of `s` when it
// is not closed.
size_t tagEnd(std::string_view s, size_t at) {
  char quote = 0;
  int depth = 0;
  for (size_t i = at + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      depth = std::max(0, depth - 1);
    } else if (c == '>' && depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// The name of a mark tag ("<mark name='x'/>"), nothing for any other tag.
std::optional<std::string> markName(std::string_view tag) {
  tag.remove_prefix(1);  // "<"
  size_t nameEnd = 0;
  while (nameEnd < tag.size() && tag[nameEnd] != '/' && tag[nameEnd] != '>' &&
         !std::isspace(static_cast<unsigned char>(tag[nameEnd]))) {
    ++nameEnd;
  }
  if (!base::equals_ignoring_ascii_case(tag.substr(0, nameEnd), "mark")) return std::nullopt;
  for (size_t i = nameEnd; i < tag.size();) {
    const size_t key = tag.find("name", i);
    if (key == std::string_view::npos) return std::nullopt;
    i = key + 4;
    if (!std::isspace(static_cast<unsigned char>(tag[key - 1]))) continue;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return decodeReferences(tag.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

bool startsTag(std::string_view s, size_t at) {
  if (at + 1 >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[at + 1]);
  return c == '/' || c == '_' || c == ':' || std::isalpha(c) || c >= 0x80;
}

}  // namespace

std::string lenientDocument(std::string_view message) {
  std::string out = "<speak>";
  std::string text;  // raw text since the last piece of markup
  const auto flush = [&] {
    appendLenientText(out, decodeReferences(text));
    text.clear();
  };
  for (size_t i = 0; i < message.size();) {
    const std::string_view rest = message.substr(i);
    if (message[i] != '<') {
      const size_t next = std::min(message.find('<', i), message.size());
      text.append(message.substr(i, next - i));
      i = next;
    } else if (rest.starts_with("<!--")) {
      flush();
      const size_t end = message.find("-->", i + 4);
      i = end == std::string_view::npos ? message.size() : end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      flush();
      const size_t end = message.find("]]>", i + 9);
      const size_t stop = end == std::string_view::npos ? message.size() : end;
      appendLenientText(out, message.substr(i + 9, stop - i - 9));
      i = end == std::string_view::npos ? message.size() : end + 3;
    } else if (rest.starts_with("<?")) {
      flush();
      const size_t end = message.find("?>", i + 2);
      i = end == std::string_view::npos ? message.size() : end + 2;
    } else if (rest.starts_with("<!") || startsTag(message, i)) {
      flush();
      const size_t end = tagEnd(message, i);
      if (const auto mark = rest.starts_with("<!") ? std::nullopt : markName(message.substr(i, end - i))) {
        std::string name;
        appendLenientText(name, *mark);
        out += "<mark name=\"";
        for (const char c : name) out += c == '"' ? std::string("&quot;") : std::string(1, c);
        out += "\"/>";
      } else if (!rest.starts_with("<!")) {
        out += ' ';
      }
      i = end;
    } else {
      text.push_back('<');  // "a < b"
      ++i;
    }
  }
  flush();
  return out + "</speak>";
}

}  // namespace quorrel::speechd
