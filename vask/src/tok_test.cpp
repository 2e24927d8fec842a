/*
 * Runs Tok on small tokenizer files written to the test temp folder and compares ids, text and
 * error messages. The main file asks for start and end tokens around every encoding, so their
 * absence from the result shows that Tok turns them off. Errors are also converted to the engine's
 * Error to pin their kind.
 */
#include "vask/src/tok.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vask/src/error.h"

namespace vask {
namespace {

// A Unigram tokenizer whose post-processor would wrap every encoding in
// <s> ... </s>.
const char kTokenizerJson[] = R"({"version":"1.0","truncation":null,"padding":null,
 "added_tokens":[
  {"id":0,"content":"<unk>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
  {"id":1,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
  {"id":2,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":null,
 "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true},
 "post_processor":{"type":"TemplateProcessing",
   "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
             {"SpecialToken":{"id":"</s>","type_id":0}}],
   "pair":[],
   "special_tokens":{"<s>":{"id":"<s>","ids":[1],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}}},
 "decoder":{"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true},
 "model":{"type":"Unigram","unk_id":0,"byte_fallback":false,"vocab":[
   ["<unk>",0.0],["<s>",0.0],["</s>",0.0],["▁",-2.0],["▁hello",-6.0],["▁world",-7.5],[".",-3.0]]}})";

std::string write_file(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // EXPECT is used because ASSERT needs a function returning void; the test goes on after a
  // failure, hence the check of `f` below.
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  return path;
}

TEST(TokTest, EncodesWithoutSpecialTokensAndDecodesSkippingThem) {
  std::string path = write_file("tok_test_tokenizer.json", kTokenizerJson);
  auto tok = Tok::open(path);
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  // Ids are positions in the vocabulary counted from 0: "▁hello" is 4, "▁world" is 5 and "." is 6.
  // Ids 1 and 2 would surround them if the post-processor ran.
  EXPECT_EQ(tok->encode("hello world.").value(), (std::vector<TokenId>{4, 5, 6}));
  EXPECT_EQ(tok->decode({1, 4, 5, 6, 2}).value(), "hello world.");
  EXPECT_EQ(tok->decode({6}).value(), ".");
  EXPECT_EQ(tok->decode({}).value(), "");
  // The unknown token, id 0, is marked special as well, so it vanishes like the other two.
  EXPECT_EQ(tok->decode({1, 2, 0}).value(), "");
  // Through the interface, as the engine holds it.
  const Tokenizer& iface = *tok;
  EXPECT_EQ(iface.encode("world").value(), (std::vector<TokenId>{5}));

  // The byte 0xFF never occurs in well-formed UTF-8.
  auto bad = tok->encode("\xFF");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Error::from_tensor_error(bad.error()).kind(), Error::Kind::kTensorLibrary);
  std::remove(path.c_str());
}

TEST(TokTest, OpenFailuresNameTheQuotedPath) {
  // Together with a path that does not exist, these cover a file without any JSON and valid JSON
  // with an unknown model type.
  std::string empty = write_file("tok_test_empty.json", "");
  std::string wrong = write_file("tok_test_wrong.json", R"({"model":{"type":"Nope"}})");
  const std::string cases[] = {
      "/nonexistent/kelvane/tokenizer.json",
      empty,
      wrong,
  };
  for (const std::string& path : cases) {
    auto tok = Tok::open(path);
    ASSERT_FALSE(tok.ok()) << path;
    std::string msg = tok.error().to_string();
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(msg.rfind("path: \"" + path + "\" ", 0), 0u) << msg;
    // The prefix adds 9 characters to the path, so this asks for a reason of at least two.
    EXPECT_GT(msg.size(), path.size() + 10) << msg;  // the library's reason follows
    Error e = Error::from_tensor_error(tok.error());
    EXPECT_EQ(e.kind(), Error::Kind::kTensorLibrary);
    EXPECT_EQ(e.to_string(), msg);
  }
  // The path is quoted with escapes.
  auto odd = Tok::open("/no/such \"dir\"\n/t.json");
  ASSERT_FALSE(odd.ok());
  // In the raw string, \" and \n are two characters each, the escaped forms of the quote and the
  // line break in the path.
  EXPECT_EQ(odd.error().to_string().rfind(R"(path: "/no/such \"dir\"\n/t.json" )", 0), 0u)
      << odd.error().to_string();
  std::remove(empty.c_str());
  std::remove(wrong.c_str());
}

}  // namespace
}  // namespace vask
