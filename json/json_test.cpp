/*
 * Checks JSON reading at three levels: whole trees from parse(), values passed over by
 * skip_value(), and records filled through field tables. Small helpers turn each outcome into "ok"
 * or the full error text, so tables of input and expected text can pin wording, line and column
 * exactly. The syntax cases go through both the tree parser and the skipping reader, which have to
 * report the same errors. The record tests run through Outer and Inner, whose tables call back
 * into the reader for each field, and the last tests reuse one reader position by seeking.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace json {
namespace {

// Success comes back as "ok", so a single table can hold valid and invalid inputs side by side.
std::string parse_error(std::string_view text) {
  auto doc = parse(text);
  if (doc.ok()) return "ok";
  return doc.error().to_string();
}

TEST(JsonSyntax, ErrorTextsAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nux", "expected ident at line 1 column 3"},
      {"@", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"1e-400", "ok"},
      {"[[[]]]", "ok"},
      {" {\"a\" : [ 1 , -2.5e3 , \"\\u00e9\\ud83d\\ude00\" ] } \r\n\t", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
    // Skipping a value checks the same grammar.
    Reader r(c.text);
    Status skipped = r.skip_value();
    // skip_value() accepts "[1] x" because it stops after the array; the leftover then shows up in
    // end(), and the result is shortened to "trailing", so those rows are compared without their
    // position.
    std::string got = skipped.ok() ? (r.end().ok() ? "ok" : "trailing") : skipped.error().to_string();
    // rfind with start 0 is a prefix test: it can match only at the beginning of the text.
    if (c.error.rfind("trailing characters", 0) == 0) {
      EXPECT_EQ(got, "trailing") << c.text;
    } else {
      EXPECT_EQ(got, c.error) << "skip: " << c.text;
    }
  }
}

TEST(JsonDom, TreeKeepsOrderDuplicatesPositionsAndExactNumbers) {
  const std::string text =
      "{\"b\": [true, null, \"x\\n\"],\n"
      " \"a\": 18446744073709551615, \"a\": -9223372036854775808,\n"
      " \"f\": 0.1, \"big\": 18446744073709551616, \"neg0\": -0, \"e\": 1E2}";
  auto doc = parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  const Value& root = doc->root();
  ASSERT_TRUE(root.is_object());
  // Both "a" members count towards the seven; the tree keeps duplicates instead of merging them.
  ASSERT_EQ(root.size(), 7u);
  const auto members = root.members();
  EXPECT_EQ(members[0].key.as_string(), "b");
  EXPECT_EQ(members[1].key.as_string(), "a");
  EXPECT_EQ(members[2].key.as_string(), "a");
  ASSERT_NE(root.first_duplicate(), nullptr);
  // The member reported is the later one, which repeats an earlier key, not the first occurrence.
  EXPECT_EQ(root.first_duplicate(), &members[2]);
  EXPECT_EQ(root.first_duplicate()->key.position().line, 2u);

  const Value* b = root.find("b");
  ASSERT_TRUE(b && b->is_array());
  ASSERT_EQ(b->items().size(), 3u);
  EXPECT_TRUE(b->items()[0].as_bool());
  EXPECT_TRUE(b->items()[1].is_null());
  EXPECT_EQ(b->items()[2].as_string(), "x\n");
  EXPECT_EQ(b->position().line, 1u);
  // Positions point at the first byte of a value, counted from 1: in `{"b": [` the bracket is byte
  // 7.
  EXPECT_EQ(b->position().column, 7u);
  EXPECT_EQ(b->items()[2].position().column, 20u);

  // The largest uint64_t has no int64_t counterpart, and the smallest int64_t no unsigned one, so
  // each converts in one direction and yields nullopt in the other.
  EXPECT_EQ(members[1].value.number().to_u64(), UINT64_MAX);
  EXPECT_EQ(members[1].value.number().to_i64(), std::nullopt);
  EXPECT_EQ(members[2].value.number().to_i64(), INT64_MIN);
  EXPECT_EQ(members[2].value.number().to_u64(), std::nullopt);
  EXPECT_EQ(members[2].value.position().line, 2u);
  // The column belongs to the minus sign, which is part of the number's text.
  EXPECT_EQ(members[2].value.position().column, 34u);

  const Number f = root.find("f")->number();
  EXPECT_EQ(f.kind, Number::Kind::kFloat);
  EXPECT_EQ(f.text, "0.1");
  EXPECT_EQ(f.to_f64(), 0.1);
  EXPECT_EQ(f.to_f32(), 0.1f);
  // 18446744073709551616 is 2^64, one more than uint64_t holds, so the literal is classed as
  // floating point although it has no point or exponent.
  EXPECT_EQ(root.find("big")->number().kind, Number::Kind::kFloat);
  EXPECT_EQ(root.find("big")->number().to_u64(), std::nullopt);
  EXPECT_EQ(root.find("big")->describe(), "floating point `1.8446744073709552e19`");
  // An integer cannot carry the sign of -0, so the literal is kept as a float.
  EXPECT_EQ(root.find("neg0")->describe(), "floating point `-0.0`");
  // An exponent makes a literal floating point even when its value is whole, and the description
  // shows the value rather than the source spelling 1E2.
  EXPECT_EQ(root.find("e")->describe(), "floating point `100.0`");
  EXPECT_EQ(root.find("missing"), nullptr);
}

TEST(JsonDom, DepthLimitAndDeepSkipping) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Only the start of the message is compared, so the column at which the default limit strikes is
  // left open.
  EXPECT_EQ(parse_error(deep).rfind("recursion limit exceeded at line 1", 0), 0u);
  ParseOptions options;
  options.max_depth = 3;
  // The limit counts open containers: with 3, three nested arrays pass and a fourth fails.
  EXPECT_TRUE(parse("[[[1]]]", options).ok());
  EXPECT_FALSE(parse("[[[[1]]]]", options).ok());
  options.max_depth = 300000;
  EXPECT_TRUE(parse(deep, options).ok());
  // Skipping has no depth limit and no recursion.
  Reader r(deep);
  EXPECT_TRUE(r.skip_value().ok());
  EXPECT_TRUE(r.end().ok());
}

TEST(JsonDom, LargeDocumentAndFirstLine) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i) text += ",";
    text += "\"tok\\u00e9" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  auto doc = parse(text);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->root().size(), 50000u);
  const Member& last = doc->root().members()[49999];
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, \xA9
  // would swallow the 49999.
  EXPECT_EQ(last.key.as_string(), "tok\xC3\xA9" "49999");
  EXPECT_EQ(last.value.number().to_u64(), 49999u);
  // Moving the document keeps every handle valid.
  Document moved = std::move(doc).value();
  EXPECT_EQ(moved.root().members()[123].key.as_string(), "tok\xC3\xA9" "123");

  ParseOptions options;
  // The text has no newline, so the reported line is exactly the configured first line.
  options.first_line = 7;
  auto bad = parse("[1,", options);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().position().line, 7u);
}

TEST(JsonText, FormatDoubleAndQuote) {
  // The pairs sit on both sides of the switch to exponents. 1e15 needs 16 digits before the point
  // and is written out, while 1e16 would need 17. 0.00001 has four zeros after the point and stays
  // plain, while 1e-6 would have five.
  const std::pair<double, const char*> numbers[] = {
      {8.0, "8.0"},       {100.0, "100.0"},   {0.5, "0.5"},   {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},           {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"},
      {0.0, "0.0"},       {-0.0, "-0.0"},     {123456.789, "123456.789"},
  };
  for (auto [v, text] : numbers) EXPECT_EQ(format_double(v), text) << v;

  // The explicit length 4 keeps the NUL, which would otherwise end the string. A combining accent
  // (e, then U+0301) is escaped while the precomposed letter is left as it is. Bytes that are not
  // valid UTF-8 appear one by one as \xFF and \xC3; that literal is split so that the b is not
  // read as a hex digit.
  const std::pair<std::string, const char*> quoted[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\n\r\0", 4), "\"\\t\\n\\r\\0\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"a\xFF" "b\xC3", "\"a\\xFFb\\xC3\""},
      {"it's", "\"it's\""},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(quote(in), out);
}

// A record exercising every reader of the record layer.
struct Inner {
  uint64_t n = 0;
  bool flag = false;
};
// The defaults of rate and mode are not zero, so a test can tell a field left untouched from one
// that was read as 0.
struct Outer {
  uint64_t count = 0;
  float scale = 0;
  std::optional<uint64_t> maybe;
  double rate = 2.5;
  std::vector<std::string> names;
  std::map<std::string, Inner> inner;
  size_t mode = 1;
};

// The order of the table is also the order of the array form: [2, true] sets n to 2 and flag to
// true. The lambdas capture the record by reference, so the table must not outlive this call.
Status read_inner(Reader& r, Inner& in) {
  const Field fields[] = {
      {"n", Presence::kRequired, [&](Reader& r) { return read_into(r, in.n, "usize"); }},
      {"flag", Presence::kDefaulted, [&](Reader& r) { return read_into(r, in.flag); }},
  };
  return read_record(r, {"struct Inner"}, fields);
}

// read_variant() yields the index into this list, so reordering the names changes the numbers
// stored in mode; "pointwise" is 2.
constexpr std::string_view kModes[] = {"lsd", "drifting", "pointwise"};

// Seven fields, read by name from an object or by place from an array. The places matter to the
// tests: the third array element goes to maybe and the seventh to mode.
Status read_outer(Reader& r, Outer& o) {
  const Field fields[] = {
      {"count", Presence::kRequired, [&](Reader& r) { return read_into(r, o.count, "usize"); }},
      {"scale", Presence::kRequired, [&](Reader& r) { return read_into(r, o.scale); }},
      {"maybe", Presence::kOptional,
       [&](Reader& r) {
         // The inner reader runs for a value other than null; a null leaves the optional empty.
         return read_optional(r, o.maybe, [](Reader& r, uint64_t& v) { return read_into(r, v, "usize"); });
       }},
      {"rate", Presence::kDefaulted, [&](Reader& r) { return read_into(r, o.rate); }},
      {"names", Presence::kDefaulted,
       [&](Reader& r) {
         return read_list(r, [&](Reader& r) -> Status {
           ASSIGN_OR_RETURN(std::string s, read_string(r));
           // Elements are appended, so the vector has to be empty beforehand; read_outer_text()
           // ensures that with a fresh Outer.
           o.names.push_back(std::move(s));
           return Status();
         });
       }},
      {"inner", Presence::kDefaulted,
       [&](Reader& r) {
         return read_map(r, [&](std::string key, Reader& r) -> Status {
           // Each entry starts from a new Inner, so a repeated key replaces the whole earlier
           // record and keeps none of its fields.
           Inner in;
           RETURN_IF_ERROR(read_inner(r, in));
           o.inner[std::move(key)] = in;
           return Status();
         });
       }},
      {"mode", Presence::kDefaulted,
       [&](Reader& r) -> Status {
         ASSIGN_OR_RETURN(o.mode, read_variant(r, kModes));
         return Status();
       }},
  };
  return read_record(r, {"struct Outer"}, fields);
}

// Reads one Outer and then requires the text to end. The record is copied out even after a
// failure, and it starts from defaults on every call, so nothing carries over between inputs.
std::string read_outer_text(std::string_view text, Outer* out = nullptr) {
  Outer o;
  Reader r(text);
  Status s = read_outer(r, o);
  if (s.ok()) s = r.end();
  if (out) *out = o;
  return s.ok() ? "ok" : s.error().to_string();
}

TEST(JsonRecord, ObjectAndArrayForms) {
  Outer o;
  // The key "x" is not in the table: its nested value is skipped, and its second appearance is no
  // duplicate error. The entries of "inner" mix the object and array forms, and "mode" uses the
  // form of an object with one key and a null value.
  ASSERT_EQ(read_outer_text("{\"x\": {\"deep\": [[{}]]}, \"scale\": 3, \"count\": 7, \"x\": 1,"
                            " \"names\": [\"a\", \"b\"], \"maybe\": null,"
                            " \"inner\": {\"q\": {\"n\": 1}, \"p\": [2, true], \"q\": [3]},"
                            " \"mode\": {\"pointwise\": null}}",
                            &o),
            "ok");
  EXPECT_EQ(o.count, 7u);
  EXPECT_EQ(o.scale, 3.0f);
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_EQ(o.rate, 2.5);
  EXPECT_EQ(o.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(o.inner.size(), 2u);
  EXPECT_EQ(o.inner["p"].n, 2u);
  EXPECT_TRUE(o.inner["p"].flag);
  EXPECT_EQ(o.inner["q"].n, 3u);  // a later map entry replaces an earlier one
  EXPECT_EQ(o.mode, 2u);

  // An array may stop early once the remaining fields all have defaults. Here rate and mode keep
  // 2.5 and 1.
  ASSERT_EQ(read_outer_text("[1, 0.5, 9]", &o), "ok");
  EXPECT_EQ(o.maybe, 9u);
  EXPECT_EQ(o.rate, 2.5);
  EXPECT_EQ(o.mode, 1u);
  ASSERT_EQ(read_outer_text("[1, 0.5, null, 1, [], {}, \"lsd\"]", &o), "ok");
  EXPECT_EQ(o.rate, 1.0);
  EXPECT_EQ(o.mode, 0u);
  // 1e39 fits a double but not a float, so it is accepted and becomes infinity instead of an
  // error.
  ASSERT_EQ(read_outer_text("{\"count\": 1, \"scale\": 1e39}", &o), "ok");
  EXPECT_TRUE(std::isinf(o.scale));
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "[1, 2]" fails because in the array form the optional third field must be present, if only as
  // null, whereas an object may leave it out. For a wrong type, a scalar is consumed first, so
  // `true` is reported at its last byte, 26; for an array the column is 22, the byte before the
  // bracket at 23.
  const Case cases[] = {
      {"{}", "missing field `count` at line 1 column 2"},
      {"{\"scale\": 1}", "missing field `count` at line 1 column 12"},
      {"{\"count\": 1}", "missing field `scale` at line 1 column 12"},
      {"{\"count\": 1, \"count\": 1}", "duplicate field `count` at line 1 column 20"},
      {"{\"count\": 1, \"scale\": 1, \"inner\": {\"a\": {\"n\": 1, \"n\": 2}}}",
       "duplicate field `n` at line 1 column 52"},
      {"[1, 2]", "invalid length 2, expected struct Outer with 7 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Outer with 7 elements at line 1 column 2"},
      {"[1, 2, null, 1, [], {}, \"lsd\", 8]", "trailing characters at line 1 column 32"},
      {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
      {"null", "invalid type: null, expected struct Outer at line 1 column 4"},
      {"{\"count\": -1}", "invalid value: integer `-1`, expected usize at line 1 column 12"},
      {"{\"count\": 8.0}", "invalid type: floating point `8.0`, expected usize at line 1 column 13"},
      {"{\"count\": -0}", "invalid type: floating point `-0.0`, expected usize at line 1 column 12"},
      {"{\"count\": 18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 30"},
      {"{\"count\": \"1\"}", "invalid type: string \"1\", expected usize at line 1 column 13"},
      {"{\"count\": null}", "invalid type: null, expected usize at line 1 column 14"},
      {"{\"count\": 1, \"scale\": true}", "invalid type: boolean `true`, expected f32 at line 1 column 26"},
      {"{\"count\": 1, \"scale\": [1]}", "invalid type: sequence, expected f32 at line 1 column 22"},
      {"{\"count\": 1, \"scale\": 1, \"names\": {}}", "invalid type: map, expected a sequence at line 1 column 34"},
      {"{\"count\": 1, \"scale\": 1, \"names\": [1]}",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {"{\"count\": 1, \"scale\": 1, \"inner\": []}", "invalid type: sequence, expected a map at line 1 column 34"},
      {"{\"count\": 1, \"scale\": 1, \"inner\": {\"a\": {\"n\": 1, \"flag\": 1}}}",
       "invalid type: integer `1`, expected a boolean at line 1 column 58"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": \"LSD\"}",
       "unknown variant `LSD`, expected one of `lsd`, `drifting`, `pointwise` at line 1 column 38"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": null}", "expected value at line 1 column 34"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": 3}", "expected value at line 1 column 34"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": {}}", "expected value at line 1 column 35"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": {\"lsd\": 0}}",
       "invalid type: integer `0`, expected unit at line 1 column 42"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": {\"lsd\": null, \"pointwise\": null}}",
       "expected value at line 1 column 45"},
      {"{\"count\": 1, \"scale\": 1, \"mode\": {5: null}}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 35"},
      {"{\"count\": 1, \"scale\": 1, \"other\": [1, }", "expected value at line 1 column 39"},
      {"{\"count\": 1, \"scale\": 1, \"maybe\": nul}", "expected ident at line 1 column 38"},
      {"{\"count\": 1, \"scale\": 1,}", "trailing comma at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outer_text(c.text), c.error) << c.text;
}

TEST(JsonRecord, LeadingElementsAndLengthErrors) {
  Inner in;
  const Field fields[] = {
      {"n", Presence::kRequired, [&](Reader& r) { return read_into(r, in.n, "usize"); }},
      {"flag", Presence::kDefaulted, [&](Reader& r) { return read_into(r, in.flag); }},
  };
  // This shape passes over one leading element before the fields begin, and it reports surplus
  // elements as a length error where read_outer()'s shape gives "trailing characters".
  const RecordShape shape{"struct Inner", 1, true};
  {
    Reader r("[\"tag\", 4, true]");
    ASSERT_TRUE(read_record(r, shape, fields).ok());
    EXPECT_EQ(in.n, 4u);
    EXPECT_TRUE(in.flag);
  }
  {
    Reader r("[\"tag\", 4, true, 5, 6]");
    Status s = read_record(r, shape, fields);
    ASSERT_FALSE(s.ok());
    // The length leaves out the leading "tag" and counts the surplus: 4, true, 5 and 6 make four.
    EXPECT_EQ(s.error().message(), "invalid length 4, expected 2 elements in sequence");
  }
  {
    Reader r("[\"tag\"]");
    Status s = read_record(r, shape, fields);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "invalid length 0, expected struct Inner with 2 elements");
  }
  {
    // The object form re-read from a saved offset gives the same record.
    Reader r("  {\"type\": \"x\", \"n\": 9}");
    (void)r.peek();
    const size_t start = r.offset();
    ASSERT_TRUE(r.skip_value().ok());
    r.seek(start);
    ASSERT_TRUE(read_record(r, shape, fields).ok());
    EXPECT_EQ(in.n, 9u);
  }
  {
    // Seeking keeps positions right in both directions.
    const std::string text = "[1,\n 2,\n  x]";
    Reader r(text);
    r.seek(text.find('x'));
    EXPECT_EQ(r.next_byte_position().line, 3u);
    EXPECT_EQ(r.next_byte_position().column, 3u);
    // Going back before the current line makes the reader restart its line count, which the
    // following forward seek then builds on.
    r.seek(0);
    r.seek(text.find('2'));
    EXPECT_EQ(r.next_byte_position().line, 2u);
    EXPECT_EQ(r.next_byte_position().column, 2u);
    EXPECT_EQ(r.peek_position().column, 2u);
  }
}

}  // namespace
}  // namespace json
