/*
 * Lays out a Unigram vocabulary with scores computed from fixed tables, then prints it as JSON
 * text. A piece's position in the vector is its id, so the order in which vocabulary() adds pieces
 * is part of the result that tokenizer_json() writes. The scores fall roughly from whole words
 * over endings and letter pairs to single characters, because a Unigram tokenizer picks the split
 * with the highest sum. The pieces, the pre-tokenizer and the decoder share kMark and have to
 * agree on it.
 */
#include "tools/make_model/vocab.h"

#include <cstdio>
#include <set>
#include <string>

#include "base/strings.h"

namespace vask::model_maker {

namespace {

// U+2581, the word-start mark of a Metaspace pre-tokenizer.
constexpr std::string_view kMark = "\xE2\x96\x81";

// Common English words, most frequent first. Each becomes a word-start piece.
constexpr std::string_view kWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "you", "that", "it", "he", "was", "for", "on",
    "are", "as", "with", "his", "they", "i", "at", "be", "this", "have", "from", "or", "one",
    "had", "by", "word", "but", "not", "what", "all", "were", "we", "when", "your", "can",
    "said", "there", "use", "an", "each", "which", "she", "do", "how", "their", "if", "will",
    "up", "other", "about", "out", "many", "then", "them", "these", "so", "some", "her",
    "would", "make", "like", "him", "into", "time", "has", "look", "two", "more", "write",
    "go", "see", "number", "no", "way", "could", "people", "my", "than", "first", "water",
    "been", "call", "who", "its", "now", "find", "long", "down", "day", "did", "get", "come",
    "made", "may", "part", "over", "new", "sound", "take", "only", "little", "work", "know",
    "place", "year", "live", "me", "back", "give", "most", "very", "after", "thing", "our",
    "just", "name", "good", "sentence", "man", "think", "say", "great", "where", "help",
    "through", "much", "before", "line", "right", "too", "mean", "old", "any", "same", "tell",
    "boy", "follow", "came", "want", "show", "also", "around", "form", "three", "small", "set",
    "put", "end", "does", "another", "well", "large", "must", "big", "even", "such", "because",
    "turn", "here", "why", "ask", "went", "men", "read", "need", "land", "different", "home",
    "us", "move", "try", "kind", "hand", "picture", "again", "change", "off", "play", "spell",
    "air", "away", "animal", "house", "point", "page", "letter", "mother", "answer", "found",
    "study", "still", "learn", "should", "world", "high", "every", "near", "add", "food",
    "between", "own", "below", "country", "plant", "last", "school", "father", "keep", "tree",
    "never", "start", "city", "earth", "eye", "light", "thought", "head", "under", "story",
    "saw", "left", "few", "while", "along", "might", "close", "something", "seem", "next",
    "hard", "open", "example", "begin", "life", "always", "those", "both", "paper", "together",
    "got", "group", "often", "run", "important", "until", "children", "side", "feet", "car",
    "mile", "night", "walk", "white", "sea", "began", "grow", "took", "river", "four", "carry",
    "state", "once", "book", "hear", "stop", "without", "second", "later", "miss", "idea",
    "enough", "eat", "face", "watch", "far", "really", "almost", "let", "above", "girl",
    "sometimes", "mountain", "cut", "young", "talk", "soon", "list", "song", "being", "leave",
    "family", "it's", "body", "music", "color", "stand", "sun", "question", "fish", "area",
    "mark", "dog", "horse", "birds", "problem", "complete", "room", "knew", "since", "ever",
    "piece", "told", "usually", "didn't", "friends", "easy", "heard", "order", "red", "door",
    "sure", "become", "top", "ship", "across", "today", "during", "short", "better", "best",
    "however", "low", "hours", "black", "products", "happened", "whole", "measure", "remember",
    "early", "waves", "reached", "listen", "wind", "rock", "space", "covered", "fast",
    "several", "hold", "himself", "toward", "five", "step", "morning", "passed", "vowel",
    "true", "hundred", "against", "pattern", "numeral", "table", "north", "slowly", "money",
    "map", "farm", "pulled", "draw", "voice", "seen", "cold", "cried", "plan", "notice",
    "south", "sing", "war", "ground", "fall", "king", "town", "i'll", "unit", "figure",
    "certain", "field", "travel", "wood", "fire", "upon", "done", "english", "road", "half",
    "ten", "fly", "gave", "box", "finally", "wait", "correct", "oh", "quickly", "person",
    "became", "shown", "minutes", "strong", "verb", "stars", "front", "feel", "fact", "inches",
    "street", "decided", "contain", "course", "surface", "produce", "building", "ocean",
    "class", "note", "nothing", "rest", "carefully", "scientists", "inside", "wheels", "stay",
    "green", "known", "island", "week", "less", "machine", "base", "ago", "stood", "plane",
    "system", "behind", "ran", "round", "boat", "game", "force", "brought", "understand",
    "warm", "common", "bring", "explain", "dry", "though", "language", "shape", "deep",
    "thousands", "yes", "clear", "equation", "yet", "government", "filled", "heat", "full",
    "hot", "check", "object", "am", "rule", "among", "noun", "power", "cannot", "able", "six",
    "size", "dark", "ball", "material", "special", "heavy", "fine", "pair", "circle",
    "include", "built", "message", "new", "received", "calendar", "meeting", "reminder",
    "notification", "email", "mail", "from", "subject", "alert", "alarm", "battery",
    "update", "download", "downloaded", "available", "install", "installed", "system",
    "settings", "please", "thank", "thanks", "hello", "hi", "dear", "pardon", "excuse",
    "sorry", "okay", "ok", "welcome", "tomorrow", "yesterday", "tonight", "today", "monday",
    "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february",
    "march", "april", "june", "july", "august", "september", "october", "november",
    "december", "hour", "minute", "seconds", "am", "pm", "dollars", "cents", "percent",
    "zero", "seven", "eight", "nine", "eleven", "twelve", "thirteen", "fifteen", "twenty",
    "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "thousand", "million",
    "billion", "point", "dot", "com", "at", "slash", "dash", "minus", "plus", "times",
    "equals", "degrees", "speech", "speak", "voice", "voices", "neural", "computer", "screen",
    "window", "file", "files", "folder", "app", "application", "phone", "call", "missed",
    "sent", "reply", "replied", "shared", "photo", "video", "document", "report", "project",
    "team", "office", "company", "business", "market", "price", "service", "public",
    "information", "data", "research", "health", "news", "local", "national", "president",
    "program", "support", "please", "enter", "password", "account", "connected",
    "disconnected", "network", "internet", "wireless", "low", "charging", "charged",
    "storage", "full", "error", "failed", "success", "successfully", "ready", "started",
    "finished", "complete", "completed", "version", "security", "privacy", "access",
    "allow", "deny", "request", "requested", "user", "users", "friend", "everyone",
    "someone", "anyone", "nobody", "everything", "anything", "maybe", "perhaps", "probably",
    "already", "actually", "quite", "rather", "whether", "either", "neither", "although",
    "because", "unless", "within", "outside", "beyond", "beneath", "behind", "beside",
    "believe", "feeling", "looking", "going", "coming", "doing", "making", "taking",
    "having", "saying", "getting", "working", "playing", "reading", "writing", "speaking",
    "thinking", "trying", "waiting", "running", "moving", "living", "loving", "love",
    "happy", "sad", "beautiful", "wonderful", "nice", "bad", "worse", "worst", "late",
    "early", "quick", "slow", "simple", "possible", "impossible", "real", "free", "whole",
    "sure", "true", "false", "easy", "difficult", "interesting", "important", "little",
};

// Pieces that continue a word: endings and common inner syllables.
constexpr std::string_view kInner[] = {
    "s", "es", "ed", "ing", "er", "ers", "est", "ly", "tion", "tions", "sion", "ment", "ments",
    "ness", "ful", "less", "able", "ible", "al", "ial", "ical", "ic", "ous", "ious", "ive",
    "ity", "ize", "ise", "ized", "ing", "en", "ent", "ence", "ance", "ant", "ary", "ory", "ery",
    "ure", "age", "ism", "ist", "ship", "hood", "ward", "wards", "like", "y", "ey", "ie", "ies",
    "ied", "er's", "'s", "n't", "'re", "'ve", "'ll", "'d", "'m", "th", "ty", "teen", "in",
    "on", "an", "at", "or", "ar", "ur", "ir", "ion", "ation", "ated", "ate", "ates", "ating",
    "ow", "own", "ight", "ought", "ound", "ould", "ake", "ame", "ine", "one", "ore", "ave",
    "ead", "ear", "eat", "ell", "ill", "all", "ack", "ick", "ock", "uck", "ang", "ing", "ong",
    "ung", "ank", "ink", "unk", "ash", "ish", "ush", "ast", "ist", "ost", "ust", "ect", "ict",
    "act", "ept", "ople", "ple", "ble", "tle", "dle", "gle", "kle", "cle", "ther", "ver",
    "der", "ter", "per", "ber", "ger", "ner", "ser", "ker", "ler", "mer",
};

// The first entry for a text wins and later ones are dropped without leaving a gap in the ids, so
// earlier calls decide both id and score. The word table relies on this: "system" stands in it
// twice and keeps the better score of its first place. The set takes a copy, which leaves piece
// intact for the move.
void add(std::vector<Piece>& out, std::set<std::string>& seen, std::string piece, double score) {
  if (!seen.insert(piece).second) return;
  out.push_back({std::move(piece), score});
}

// Puts the three bytes of the mark before the text, as the pre-tokenizer does with a word, so the
// piece matches only at a word's start.
std::string with_mark(std::string_view s) {
  std::string r(kMark);
  r.append(s);
  return r;
}

// Changes the first byte only, which is enough for the ASCII words of the table. The mark has to
// be added afterwards: with it in front, the first byte would belong to the mark and the letter
// would stay small.
std::string capitalized(std::string_view s) {
  std::string r(s);
  if (!r.empty()) r[0] = base::ascii_upper(r[0]);
  return r;
}

}  // namespace

// The ids come out as 0 to 2 for the special pieces, 3 to 258 for the bytes, 259 for the bare mark
// and 260 for "the". A piece inserted anywhere but at the end shifts the ids after it.
std::vector<Piece> vocabulary() {
  std::vector<Piece> v;
  std::set<std::string> seen;
  // "<unk>" has to come first, since tokenizer_json() writes unk_id 0 and marks the first three
  // pieces as special.
  add(v, seen, "<unk>", 0.0);
  add(v, seen, "<s>", 0.0);
  add(v, seen, "</s>", 0.0);
  // Byte b gets id 3 + b: the two bytes of "é", 0xC3 and 0xA9, are ids 198 and 172.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // The byte fallback finds these pieces by name, so the two upper-case hex digits matter: 10
    // has to read "<0x0A>". Six characters and the terminator fit the buffer.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    add(v, seen, name, 0.0);
  }
  // Serves words whose first character has no marked piece, such as a dash or a quotation mark.
  // Despite its high score it does not break up whole words: with the best ending it makes -3.0 -
  // 6.0 = -9.0, while the last word still scores above -7.0.
  add(v, seen, std::string(kMark), -3.0);
  // Whole words: the more frequent, the higher the score; every word beats
  // its spelling in shorter pieces.
  const double n_words = static_cast<double>(std::size(kWords));
  // Scores run from -4.0 for "the" to just above -7.0. Split into a marked "t" and "he", the same
  // word would make -8.5 - 9.5 = -18.0. A repeated word adds no piece but still uses up a rank.
  for (size_t i = 0; i < std::size(kWords); ++i)
    add(v, seen, with_mark(kWords[i]), -4.0 - 3.0 * static_cast<double>(i) / n_words);
  // Sentence-initial forms of the first 200 words.
  for (size_t i = 0; i < std::size(kWords) && i < 200; ++i)
    add(v, seen, with_mark(capitalized(kWords[i])), -5.0 - 3.0 * static_cast<double>(i) / 200.0);
  // Scores run from -6.0 for "s" to just above -8.0, so a listed word with an ending beats
  // spelling it out: "walking" is not in the word table and becomes "walk" and "ing".
  for (size_t i = 0; i < std::size(kInner); ++i)
    add(v, seen, std::string(kInner[i]),
        -6.0 - 2.0 * static_cast<double>(i) / static_cast<double>(std::size(kInner)));
  // Word starts of one letter or digit, then two-letter pieces with and
  // without the mark, then every printable ASCII character alone.
  for (char c = 'a'; c <= 'z'; ++c) add(v, seen, with_mark(std::string(1, c)), -8.5);
  // "A" and "I" are already in from the capitalised words, as "a" and "i" are from the word table,
  // so they keep their better scores.
  for (char c = 'A'; c <= 'Z'; ++c) add(v, seen, with_mark(std::string(1, c)), -8.6);
  for (char c = '0'; c <= '9'; ++c) add(v, seen, with_mark(std::string(1, c)), -8.7);
  // Pairs that are words, such as "of", are in already. For the rest one piece beats two: a marked
  // "zq" scores -9.0, against -8.5 - 11.0 = -19.5 for its letters.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) add(v, seen, with_mark(std::string{a, b}), -9.0);
  // Pairs that are also endings, such as "es" and "ly", keep their higher scores from kInner.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) add(v, seen, std::string{a, b}, -9.5);
  // The range leaves out DEL and the space, which the pre-tokenizer turns into the mark. "s" and
  // "y" are in already as endings.
  for (int c = 0x21; c < 0x7F; ++c) add(v, seen, std::string(1, static_cast<char>(c)), -11.0);
  return v;
}

}  // namespace vask::model_maker

namespace vask::model_maker {

namespace {

// A JSON string literal of UTF-8 text.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; the mark's first byte, 0xE2, would then be negative, count as
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // Bytes from 0x80 up pass unchanged, since JSON text may hold UTF-8 directly.
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string tokenizer_json(const std::vector<Piece>& pieces) {
  // Already quoted, so it goes in below as a complete JSON value.
  const std::string mark = json_string(kMark);
  std::string out = "{\n  \"version\": \"1.0\",\n  \"truncation\": null,\n  \"padding\": null,\n";
  out += "  \"added_tokens\": [\n";
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    // This id and the place in the vocab list further down are both the index in pieces, so the
    // two entries of a token agree.
    out += "    {\"id\": " + std::to_string(i) + ", \"content\": " + json_string(pieces[i].text) +
           ", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, "
           "\"special\": true}";
    out += i + 1 < 3 ? ",\n" : "\n";
  }
  out += "  ],\n  \"normalizer\": null,\n";
  // With a mark at the very start too, the first word of a text matches the same piece as it would
  // later on. Splitting keeps a piece from spanning two words.
  out += "  \"pre_tokenizer\": {\"type\": \"Metaspace\", \"replacement\": " + mark +
         ", \"prepend_scheme\": \"always\", \"split\": true},\n";
  out += "  \"post_processor\": null,\n";
  out += "  \"decoder\": {\"type\": \"Sequence\", \"decoders\": [\n";
  // The order of the decoders matters. Bytes are turned into text while each is still a token of
  // its own, and the tokens are fused before the strip, which would otherwise take a leading space
  // from each word and run them together.
  out += "    {\"type\": \"Replace\", \"pattern\": {\"String\": " + mark + "}, \"content\": \" \"},\n";
  out += "    {\"type\": \"ByteFallback\"},\n    {\"type\": \"Fuse\"},\n";
  out += "    {\"type\": \"Strip\", \"content\": \" \", \"start\": 1, \"stop\": 0}\n  ]},\n";
  out += "  \"model\": {\"type\": \"Unigram\", \"unk_id\": 0, \"byte_fallback\": true, \"vocab\": [\n";
  // No ids are written here: a reader takes them from the order of the list, so it has to be that
  // of pieces.
  for (size_t i = 0; i < pieces.size(); ++i) {
    char score[32];
    // Six decimals keep neighbouring words of the table apart, whose scores differ by 3.0 /
    // n_words, a few thousandths.
    std::snprintf(score, sizeof score, "%.6f", pieces[i].score);
    out += "    [" + json_string(pieces[i].text) + ", " + score + "]";
    out += i + 1 < pieces.size() ? ",\n" : "\n";
  }
  out += "  ]}\n}\n";
  return out;
}

}  // namespace vask::model_maker
