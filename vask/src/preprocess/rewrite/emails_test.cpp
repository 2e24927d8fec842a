#include "vask/src/preprocess/rewrite/emails.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::emails {
namespace {

struct Case {
  const char* word;
  Lang lang;
  std::optional<std::string> out;
};

void check(const Case& c) {
  EXPECT_EQ(emails(c.word, c.lang), c.out) << c.word << " in " << c.lang.code();
}

TEST(Emails, SpokenAddresses) {
  const Case cases[] = {
      {"john.doe@example.co.uk", Lang::kEn, "john dot doe at example dot co dot U-K"},
      {"first_last+news@mail-server.example.org", Lang::kEn,
       "first underscore last plus news at mail dash server dot example dot org"},
      {"a@b.io,", Lang::kEn, "a at b dot I-O,"},
      {"info@firma.de", Lang::kDe, "info \u00E4t firma Punkt D-E"},
      {"jean-luc@exemple.fr.", Lang::kFr, "jean tiret luc arobaze exemple point F-R."},
      {"ana_b@correo.es", Lang::kEs, "ana guion bajo b arroba correo punto E-S"},
      {"joao+x@site.com.br", Lang::kPt, "joao mais x arroba site ponto com ponto B-R"},
      // Case and digits stay as written; nothing is spelled but the last label.
      {"John.Doe2@Example.COM", Lang::kEn, "John dot Doe2 at Example dot COM"},
      {"a1@web2.io", Lang::kEn, "a1 at web2 dot I-O"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Emails, EdgesOfTheParts) {
  const Case cases[] = {
      // Dots anywhere in the local part are spoken, one word each.
      {"a..b@c.io", Lang::kEn, "a dot dot b at c dot I-O"},
      {".a.@c.io", Lang::kEn, "dot a dot at c dot I-O"},
      // Trailing full stops stay after the last label.
      {"a@b.io..", Lang::kEn, "a at b dot I-O.."},
      {"a@b.io?!", Lang::kEn, "a at b dot I-O?!"},
      // The last label is not looked up and its hyphen is not spoken.
      {"a@b.c", Lang::kEn, "a at b dot c"},
      {"a@b.my-tld", Lang::kEn, "a at b dot my-tld"},
      {"a@b.xy-z", Lang::kEn, "a at b dot xy-z"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Emails, NotAddresses) {
  const char* words[] = {
      "",          "plain",     "@b.io",     "a@",        "a@io",      "a@.io",
      "(a)@b.io",  "a b@c.io",  "a@b..io",   "a@b@c.io",  "a@b.io)",   "a@b.io\"",
      "a@b_c.io",  "caf\u00E9@b.io", "a@caf\u00E9.fr", "a@b.io/x",
  };
  for (const char* w : words) check({w, Lang::kEn, std::nullopt});
}

}  // namespace
}  // namespace vask::preprocess::rewrite::emails
