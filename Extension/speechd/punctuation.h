// Punctuation read out as the speech server reads it: the server's own
// symbol tables (speech-dispatcher's "symbols.dic" files) applied to a text
// the way the server applies them before a message reaches a module.
//
//   auto p = Punctuation::load(Punctuation::kServerTables);
//   p->spoken("Wait, what?", PunctuationLevel::all);   // "Wait comma, what question?"
//
// The server does this itself for a message whose language it has tables
// for, and then tells the module the mode "none". For a message in a
// language it has none for (the language "c" of a C or POSIX locale, or one
// it does not know) it leaves the job to the module: it sends the text as it
// came and the client's mode. The module's voices are English, so it reads
// the server's English tables, as the server would for English.
//
// A table file holds a section "complexSymbols:" of lines IDENTIFIER TAB
// REGULAR-EXPRESSION and a section "symbols:" of lines IDENTIFIER TAB
// REPLACEMENT [TAB LEVEL [TAB PRESERVE]] [TAB # NAME]; "#" begins a comment
// line, "-" leaves a field to a later file, and an identifier that begins
// with a backslash names \0 \t \n \r \f \v \# or \\. Where files define the
// same identifier, each field comes from the first that gives it; a level
// left to none is "all", a preserve "never", and a symbol without a
// replacement is dropped.
//
// A text is read left to right; at each place the first of these that
// matches is taken: two or more spaces that end the text (dropped); a symbol
// character repeated four or more times (" COUNT REPLACEMENT " when its level
// is read, else a space); each complex symbol in the order of the tables;
// the longest symbol that starts there. A symbol whose level is read becomes
// " REPLACEMENT" followed by the symbol itself when it is preserved
// ("always", or "norep" while its level is not read), else by a space; one
// whose level is not read becomes itself when preserved, else a space.
//
// Immutable after loading; safe to use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace quorrel::speechd {

// The punctuation modes of the server, as levels of symbols read.
enum class PunctuationLevel { none = 0, some = 100, most = 200, all = 300 };

class Punctuation {
 public:
  // Where the server keeps its tables, one folder per locale ("en", and
  // "base" for what every locale's files leave out).
  static constexpr char kServerTables[] = "/usr/share/speech-dispatcher/locale";

  // The server's English tables in `folder`, read as the server reads them
  // for English: "symbols.dic" then "emojis.dic", each from "en" and then
  // from "base" (a file of "base" only where "en" has that file). Why not,
  // when there is no symbols.dic there or a table does not compile.
  static base::Expected<Punctuation, std::string> load(const std::filesystem::path& folder);
  // The tables of `files` (each a table file's text), in the order read.
  static base::Expected<Punctuation, std::string> fromTables(const std::vector<std::string>& files);

  ~Punctuation();
  Punctuation(Punctuation&&) noexcept;
  Punctuation& operator=(Punctuation&&) noexcept;

  // `text` (UTF-8) with its symbols read out at `level`.
  std::string spoken(std::string_view text, PunctuationLevel level) const;

 private:
  struct Tables;
  explicit Punctuation(std::unique_ptr<const Tables> tables);
  std::unique_ptr<const Tables> tables_;
};

}  // namespace quorrel::speechd
