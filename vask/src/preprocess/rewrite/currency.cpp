/*
 * Turns a word made of an amount and a currency symbol into spoken words by trying several
 * readings in a fixed order. The trailing marks are set aside and a leading minus sign is moved
 * behind the symbol, then the symbol gives the currency and the rest is the amount. The amount is
 * tried with an English scale suffix, then with separate cents, then as a plain number, and a
 * matching scale suffix is final even when its number is refused. No state is kept beyond the
 * constant tables, and a word that fits no reading gives nullopt.
 */
#include "vask/src/preprocess/rewrite/currency.h"

#include <initializer_list>

#include "vask/src/preprocess/rewrite/numbers.h"

namespace vask::preprocess::rewrite::currency {

namespace {

struct Symbol {
  std::string_view text;
  CurrencyKind kind;
};
// The one-character symbols; "R$" is handled apart (Portuguese only).
constexpr Symbol kSymbols[] = {
    {"$", CurrencyKind::kDollar}, {"\u20AC", CurrencyKind::kEuro},
    {"\u00A3", CurrencyKind::kPound}, {"\u00A5", CurrencyKind::kYen},
    {"\u00A2", CurrencyKind::kCent},
};

// Both forms are filled in for each entry; a name that does not change, such as "yen" in English
// or "Euro" in German, is written twice.
struct Name {
  std::string_view one, many;
};
// Indexed by kind, then by Lang::value() (en fr de es pt).
const Name kNames[6][5] = {
    {{"dollar", "dollars"}, {"dollar", "dollars"}, {"Dollar", "Dollar"},
     {"d\u00F3lar", "d\u00F3lares"}, {"d\u00F3lar", "d\u00F3lares"}},
    {{"euro", "euros"}, {"euro", "euros"}, {"Euro", "Euro"}, {"euro", "euros"},
     {"euro", "euros"}},
    {{"pound", "pounds"}, {"livre", "livres"}, {"Pfund", "Pfund"}, {"libra", "libras"},
     {"libra", "libras"}},
    {{"yen", "yen"}, {"yen", "yens"}, {"Yen", "Yen"}, {"yen", "yenes"}, {"iene", "ienes"}},
    {{"cent", "cents"}, {"cent", "cents"}, {"Cent", "Cent"}, {"centavo", "centavos"},
     {"centavo", "centavos"}},
    {{"real", "reais"}, {"real", "reais"}, {"real", "reais"}, {"real", "reais"},
     {"real", "reais"}},
};

// The array is indexed without a bounds check, so the language must be one of the five columns;
// currency and with_scale test rewrites_words before they get here. The rows must stay in the
// order of the CurrencyKind numbers.
const Name& name_of(CurrencyKind kind, Lang lang) {
  return kNames[static_cast<int>(kind)][lang.value()];
}

// English amounts with a scale written straight after the digits ("$5bn"),
// searched in this order.
struct ScaleSuffix {
  std::string_view suffix, word;
};
// No entry ends with another entry, so at most one can match an amount. Case is exact: "5bn" and
// "5BN" match, "5Bn" does not.
constexpr ScaleSuffix kScaleSuffixes[] = {
    {"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
    {"trillion", "trillion"}, {"bn", "billion"},        {"BN", "billion"},
    {"mn", "million"},        {"tn", "trillion"},       {"k", "thousand"},
    {"K", "thousand"},        {"m", "million"},         {"M", "million"},
    {"b", "billion"},         {"B", "billion"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text as well, so callers that need a digit test for emptiness themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "1,234,567": the first group of 1 to 3 digits, every further one of 3.
bool comma_grouped(std::string_view s) {
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t comma = s.find(',', start);
    // For the last group comma is npos and the count is huge; substr cuts it at the end of the
    // text.
    const std::string_view group = s.substr(start, comma - start);
    if (group.empty() || !all_digits(group)) return false;
    // "1,234" passes with groups of 1 and 3 digits; "1234,56" fails at its first group, which has
    // four.
    if (first ? group.size() > 3 : group.size() != 3) return false;
    if (comma == std::string_view::npos) return true;
    first = false;
    start = comma + 1;
  }
}

// "1 dollar and 50 cents", "5 cents", "3 dollars"; none when the amount is
// not written with exactly two cents digits.
std::optional<std::string> cents_form(std::string_view amount, CurrencyKind kind, Lang lang) {
  const bool en = lang == Lang::kEn;
  // The last separator splits the amount: "1,234.56" gives "1,234" and "56" in English, and "5,50"
  // gives "5" and "50" in French.
  const size_t sep = amount.rfind(en ? '.' : ',');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view integer = amount.substr(0, sep), cents = amount.substr(sep + 1);
  if (integer.empty()) return std::nullopt;
  if (!(all_digits(integer) || (en && comma_grouped(integer)))) return std::nullopt;
  if (cents.size() != 2 || !all_digits(cents)) return std::nullopt;
  // Only the integer part is read as a number; the cents are copied as digits further down.
  const auto words = numbers::number_words(integer, lang);
  if (!words) return std::nullopt;

  const Name& name = name_of(kind, lang);
  std::string main = with_name(words->text, words->text == "1" ? name.one : name.many, lang);
  // Tested before the zero check below, so "0.00" still gives "0 dollars" and not an empty main
  // part.
  if (cents == "00") return main;
  const std::string_view minor = en || kind != CurrencyKind::kEuro ? "cents" : "centimes";
  const std::string_view joiner = en ? "and" : "et";
  // Drops one leading zero, so "05" is spoken as "5"; "00" has already returned.
  const std::string_view count = cents[0] == '0' ? cents.substr(1) : cents;
  std::string out;
  // A zero main amount is left out: "0.05" gives "5 cents", without "0 dollars and".
  if (words->text != "0") {
    out = std::move(main);
    out += " ";
    out += joiner;
    out += " ";
  }
  out += count;
  out += " ";
  out += minor;
  return out;
}

}  // namespace

// The returned amount is a view into the word, so the word's text must outlive the result.
std::optional<SymbolSplit> split_symbol(std::string_view word, Lang lang) {
  if (lang == Lang::kPt && word.starts_with("R$"))
    return SymbolSplit{CurrencyKind::kReal, word.substr(2)};
  // The Portuguese "R$" is tested above because the table knows only "$": "R$" alone would
  // otherwise match at its end and leave "R" as the amount.
  if (word.empty()) return std::nullopt;
  for (const Symbol& s : kSymbols)
    if (word.starts_with(s.text)) return SymbolSplit{s.kind, word.substr(s.text.size())};
  for (const Symbol& s : kSymbols)
    if (word.ends_with(s.text))
      return SymbolSplit{s.kind, word.substr(0, word.size() - s.text.size())};
  return std::nullopt;
}

std::string with_name(std::string_view words, std::string_view name, Lang lang) {
  std::string out(words);
  // Looks only at the end of the spoken words, so "2 millions" takes the preposition and "2
  // millions 5" would not.
  auto ends_with_any = [words](std::initializer_list<std::string_view> endings) {
    for (std::string_view e : endings)
      if (words.ends_with(e)) return true;
    return false;
  };
  bool large = false;
  // The joint is used only when large is set; otherwise a single space joins words and name. In
  // French "1 million" with "euros" becomes "1 million d'euros", while "5 mille" with "euros"
  // stays "5 mille euros".
  std::string_view joint = " de ";
  if (lang == Lang::kFr) {
    large = ends_with_any({"million", "millions", "milliard", "milliards"});
    for (std::string_view vowel : {"a", "e", "i", "o", "u", "\u00E9"})
      if (name.starts_with(vowel)) joint = " d'";
  } else if (lang == Lang::kEs) {
    large = ends_with_any({"mill\u00F3n", "millones"});
  } else if (lang == Lang::kPt) {
    large = ends_with_any({"milh\u00E3o", "milh\u00F5es", "bilh\u00E3o", "bilh\u00F5es"});
  }
  out += large ? joint : std::string_view(" ");
  out += name;
  return out;
}

std::optional<std::string> with_scale(std::string_view number, std::string_view scale,
                                      CurrencyKind kind, Lang lang) {
  if (!lang.rewrites_words()) return std::nullopt;
  const auto words = numbers::number_words(number, lang);
  // Text left over after the number is refused, so "5." cannot put its stop between the number and
  // the scale word.
  if (!words || !words->rest.empty()) return std::nullopt;
  // The scale word comes last in the text, where with_name looks for a large-number word.
  const std::string text = words->text + " " + std::string(scale);
  return with_name(text, name_of(kind, lang).many, lang);
}

std::optional<std::string> currency(std::string_view word, Lang lang) {
  if (!lang.rewrites_words()) return std::nullopt;
  const SplitWord split = split_suffix(word);
  const std::string_view core = split.body;
  const std::string suffix(split.marks);
  if (core.empty()) return std::nullopt;

  // "-$5" is read as "$-5", the negative amount.
  if (core.size() > 1 && core[0] == '-') {
    // Handles a minus in front of the symbol only. In "-5$" no symbol follows the minus, so the
    // word goes on below with the amount "-5".
    const std::string_view after = core.substr(1);
    std::string_view symbol;
    if (lang == Lang::kPt && core.size() > 2 && after.starts_with("R$")) symbol = "R$";
    // The empty test keeps the first symbol found, including "R$" from the line above.
    for (const Symbol& s : kSymbols)
      if (symbol.empty() && after.starts_with(s.text)) symbol = s.text;
    if (!symbol.empty()) {
      const std::string moved = std::string(symbol) + "-" +
                                std::string(after.substr(symbol.size())) + suffix;
      // The moved word starts with its symbol, so the inner call cannot enter this branch again.
      // It already contains the suffix marks, which is why none are added here.
      return currency(moved, lang);
    }
  }

  const auto split_amount = split_symbol(core, lang);
  if (!split_amount) return std::nullopt;
  const CurrencyKind kind = split_amount->kind;
  const std::string_view amount = split_amount->amount;

  if (lang == Lang::kEn) {
    for (const ScaleSuffix& s : kScaleSuffixes) {
      // The amount must be longer than the suffix, which leaves number non-empty for the back()
      // call below.
      if (amount.size() <= s.suffix.size() || !amount.ends_with(s.suffix)) continue;
      const std::string_view number = amount.substr(0, amount.size() - s.suffix.size());
      if (!is_digit(number.back())) continue;
      auto scaled = with_scale(number, s.word, kind, lang);
      // Ends the search instead of trying the later readings, so "$05m" gives no answer.
      if (!scaled) return std::nullopt;
      return *scaled + suffix;
    }
  }

  if (kind != CurrencyKind::kCent && (lang == Lang::kEn || lang == Lang::kFr)) {
    if (auto cents = cents_form(amount, kind, lang)) return *cents + suffix;
  }

  const auto words = numbers::number_words(amount, lang);
  if (!words) return std::nullopt;
  const Name& name = name_of(kind, lang);
  // The singular depends on the amount as written, so only a bare "1" takes it.
  return with_name(words->text, amount == "1" ? name.one : name.many, lang) + suffix;
}

}  // namespace vask::preprocess::rewrite::currency
