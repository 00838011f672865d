/*
 * Exercises parse_json_strict, which yields either a Json value or an error text. The tests cover
 * which texts the grammar accepts, how numbers map to integers or doubles, and how strings that
 * are not UTF-8 are refused or, with mark_unreadable_strings, replaced by an empty binary marker.
 * Further tests cover very deep and very large input, the max_values bound, and the duplicates
 * callback, which is asked about each repeated key with the path of its object and chooses between
 * an error and keeping the last value.
 */
#include "platform/base/json_strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string text;
  bool ok;
  std::string dump = {};  // expected compact form when ok; empty: not checked
};

// Runs every case with the default options; the error text is appended only when parsing failed.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    if (r.ok() && !c.dump.empty()) {
      EXPECT_EQ(r->dump(), c.dump) << c.name;
    }
  }
}

// Only the exact JSON grammar passes: no comments, trailing commas, single quotes or bare keys,
// and white space limited to space, tab, CR and LF, so form feed, vertical tab and a no-break
// space are refused. A byte-order mark is refused anywhere, and NUL bytes, kept in the string by
// the s suffix, never end a text early.
TEST(ParseJsonStrict, AcceptsAndRejectsByTheJsonGrammar) {
  const std::vector<Case> cases = {
      {"empty object", "{}", true, "{}"},
      {"empty array", "[]", true, "[]"},
      {"scalars at the top", "null", true, "null"},
      {"string at the top", R"("s")", true, R"("s")"},
      {"white space around", " \t\r\n{\"a\":1} \n\t\r", true, R"({"a":1})"},
      {"keys keep their order", R"({"b":1,"a":2})", true, R"({"b":1,"a":2})"},
      {"nested values", R"({"zz":{"q":[1,2,{"x":null}]}})", true,
       R"({"zz":{"q":[1,2,{"x":null}]}})"},

      {"empty text", "", false},
      {"white space only", " \n", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"byte-order mark alone", "\xEF\xBB\xBF", false},
      {"byte-order mark after a blank", " \xEF\xBB\xBF{}", false},
      {"trailing text", "{} x", false},
      {"second value", "{}{}", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"line comment", "// c\n{}", false},
      {"block comment", "/* c */{}", false},
      {"trailing comment", "{}/**/", false},
      {"single quotes", "{'a':1}", false},
      {"bare key", "{a:1}", false},
      {"trailing NUL", "{}\0"s, false},
      {"text after a NUL", "{}\0{}"s, false},
      {"NUL before the value", "\0{}"s, false},
      {"NUL in a string", "[\"a\0\"]"s, false},
      {"form feed is no JSON white space", "{}\f", false},
      {"vertical tab is no JSON white space", "\v{}", false},
      {"no-break space after the value", "{}\xC2\xA0", false},
      {"unclosed object", R"({"a":1)", false},
      {"unclosed string", R"(["a)", false},
      {"literal typo", "tru", false},
      {"control character in a string", "\"a\x01\"", false},
      {"unknown escape", R"("\x41")", false},
  };
  check(cases);
}

// Each case is run with and without mark_unreadable_strings: kText parses either way, kMarker
// parses only with the option, and kError fails either way.
TEST(ParseJsonStrict, StringsThatAreNotUtf8) {
  enum Expect { kText, kMarker, kError };
  struct Utf8Case {
    const char* name;
    std::string text;
    Expect expect;
    std::string dump = {};
  };
  const std::vector<Utf8Case> cases = {
      {"two-byte character", "\"\xC3\xA9\"", kText, "\"\xC3\xA9\""},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", kText, "\"\xF4\x8F\xBF\xBF\""},
      {"escaped surrogate pair", R"("\ud83d\ude00")", kText, "\"\xF0\x9F\x98\x80\""},
      {"escaped NUL", R"("a\u0000b")", kText, R"("a\u0000b")"},

      // A value that is not UTF-8 becomes the marker that no string reader takes.
      {"stray continuation byte", "\"\x80\"", kMarker},
      {"byte FF", "\"\xFF\"", kMarker},
      {"overlong slash", "\"\xC0\xAF\"", kMarker},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", kMarker},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kMarker},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", kMarker},
      {"truncated sequence", "\"\xE2\x82\"", kMarker},
      {"lone high surrogate", R"("\ud800")", kMarker},
      {"lone low surrogate", R"("\udc00")", kMarker},
      {"high surrogate before a letter", R"("\ud800\u0041")", kMarker},
      {"two high surrogates", R"("\ud800\ud800")", kMarker},

      // Keys are always read.
      {"invalid byte in a key", "{\"\xFF\":1}", kError},
      {"invalid byte in a nested key", "{\"a\":{\"k\xC3\":1}}", kError},
      {"high surrogate at the end of a key", R"({"\udbff":1})", kError},
      // So is whatever else is wrong with such a literal, and bytes outside strings.
      {"truncated at the end", "\"\xE2\x82", kError},
      {"and a control character", "\"\xFF\x01\"", kError},
      {"and a bad escape", "\"\xFF\\q\"", kError},
      {"and a bad unicode escape", "\"\xFF\\u12\"", kError},
      {"invalid byte outside strings", "[\xC3\xA9]", kError},
  };
  StrictJsonOptions marking;
  marking.mark_unreadable_strings = true;
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, marking);
    // Without the option every such text is refused.
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.expect == kText) << c.name;
    if (c.expect == kError) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    if (c.expect == kText) {
      EXPECT_EQ(r->dump(), c.dump) << c.name;
    } else {
      // The marker is a binary value holding no bytes.
      EXPECT_TRUE(r->is_binary() && r->get_binary().empty()) << c.name;
    }
  }
  // The marker takes the literal's place; the literals around it keep their own values.
  auto mixed = parse_json_strict(
      "{\"a\":\"x\",\"b\":[\"\xFF\",\"\\ud800\",\"y\"],\"\xC3\xA9\":\"\xC3\xA9\"}", marking);
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  // dump() writes each marker as an object with an empty bytes array and a null subtype, in the
  // place of the literal it replaced, while the valid two-byte key and its value stay text.
  EXPECT_EQ(mixed->dump(),
            "{\"a\":\"x\",\"b\":[{\"bytes\":[],\"subtype\":null},"
            "{\"bytes\":[],\"subtype\":null},\"y\"],\"\xC3\xA9\":\"\xC3\xA9\"}");
}

// Integers stay exact up to the unsigned and signed 64-bit limits; one past either becomes a
// double, 18446744073709551616 dumping as 1.8446744073709552e+19. An exponent that underflows
// gives 0.0, one beyond the double range is an error, and -0 dumps as the integer 0.
TEST(ParseJsonStrict, NumbersFollowTheLibraryLimits) {
  const std::vector<Case> cases = {
      {"zero", "[0,-0]", true, "[0,0]"},
      {"largest unsigned", "18446744073709551615", true, "18446744073709551615"},
      {"smallest signed", "-9223372036854775808", true, "-9223372036854775808"},
      {"unsigned overflow becomes a double", "18446744073709551616", true,
       "1.8446744073709552e+19"},
      {"signed overflow becomes a double", "-9223372036854775809", true, "-9.223372036854776e+18"},
      {"large exponent", "1e308", true, "1e+308"},
      {"tiny exponent underflows to zero", "1e-400", true, "0.0"},

      {"beyond the double range", "1e400", false},
      {"negative beyond the double range", "[-1e400]", false},
      {"leading zero", "[01]", false},
      {"plus sign", "[+1]", false},
      {"bare fraction", "[.5]", false},
      {"empty fraction", "[1.]", false},
      {"empty exponent", "[1e]", false},
      {"NaN", "[NaN]", false},
      {"Infinity", "[Infinity]", false},
      {"hex", "[0x10]", false},
  };
  check(cases);
}

// 200000 levels of arrays or of objects must parse without running out of stack, and the same
// depth left unclosed must fail.
TEST(ParseJsonStrict, DeepNestingNeedsNoDeepStack) {
  constexpr size_t kDepth = 200000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto r = parse_json_strict(arrays);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_array());

  std::string objects;
  for (size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "null" + std::string(kDepth, '}');
  EXPECT_TRUE(parse_json_strict(objects).ok());

  EXPECT_FALSE(parse_json_strict(std::string(kDepth, '[')).ok());

  // Members after a deep one: growing an object must not copy what it already holds.
  std::string wide = R"({"deep":)" + arrays;
  for (int i = 0; i < 64; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  auto w = parse_json_strict(wide);
  ASSERT_TRUE(w.ok()) << w.error();
  // The deep member plus 64 flat ones make 65; the first key is still deep, so later members are
  // appended after it, not reordered.
  EXPECT_EQ(w->size(), 65u);
  EXPECT_EQ(w->begin().key(), "deep");
  EXPECT_EQ((*w)["k63"], 63);
}

// With max_values 3, every array, object, string, number and literal counts once but keys do not:
// {"a":{"b":[]}} holds exactly three, two objects and an array, and one more empty array inside
// makes four.
TEST(ParseJsonStrict, MaxValuesCountsEveryValueButNoKey) {
  struct Case {
    const char* text;
    bool ok;  // with a bound of three values
  };
  const std::vector<Case> cases = {
      {"[1,2]", true},
      {"[1,2,3]", false},
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2,"c":3})", false},
      {R"({"a":{"b":[]}})", true},
      {R"({"a":{"b":[[]]}})", false},
      {R"(["",null])", true},
      {R"(["",null,true])", false},
      {"[[],{}]", true},
      {"[[],{},0.5]", false},
      {R"("one")", true},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, {.max_values = 3});
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The message is checked only when both the case and the result fail, so error() is never read
    // from a success.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), "more than 3 values in the JSON text") << c.text;
    }
    EXPECT_TRUE(parse_json_strict(c.text).ok()) << c.text << ": no bound by default";
  }
}

// 100000 members must come back in text order, keys "0" onward, each with its one-element array.
TEST(ParseJsonStrict, LargeObjectKeepsItsOrder) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  text += "}";
  auto r = parse_json_strict(text);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 100000u);
  int i = 0;
  for (auto it = r->begin(); it != r->end(); ++it, ++i) {
    ASSERT_EQ(it.key(), std::to_string(i));
    ASSERT_EQ((*it)[0], i);
  }
}

TEST(ParseJsonStrict, RepeatedKeyIsAnErrorByDefault) {
  const std::vector<std::string> texts = {
      R"({"a":1,"a":1})", R"({"a":1,"b":2,"a":3})", R"([{"x":{"k":null,"k":null}}])",
      R"({"a":1,"\u0061":2})",  // equal after unescaping
  };
  for (const auto& text : texts) {
    auto r = parse_json_strict(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find("duplicate key"), std::string::npos) << r.error();
  }
  // Equal keys in different objects, and keys differing only in case, are no repeats.
  EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1},"b":{"a":2},"A":3})").ok());
}

// The callback receives the path to the object holding the repeat, with array indices written as
// strings like keys ({"x","1"} for the second element of x), then the repeated key and the earlier
// value; {"3"} is an object key that merely looks like an index.
TEST(ParseJsonStrict, PolicyIsAskedWithThePathOfTheObject) {
  struct Call {
    JsonPath path;
    std::string key;
    std::string earlier;
  };
  std::vector<Call> calls;
  StrictJsonOptions options;
  options.duplicates = [&calls](const JsonPath& path, std::string_view key, const Json& earlier) {
    calls.push_back({path, std::string(key), earlier.dump()});
    return DuplicateKeys::kLastWins;
  };
  auto r = parse_json_strict(
      R"({"r":1,"r":2,"x":[{},{"k":1,"k":2}],"o":{"p":{"q":0,"q":1}},"3":{"z":0,"z":1}})", options);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<JsonPath> paths = {{}, {"x", "1"}, {"o", "p"}, {"3"}};
  const std::vector<std::string> keys = {"r", "k", "q", "z"};
  const std::vector<std::string> earlier = {"1", "1", "0", "0"};
  ASSERT_EQ(calls.size(), paths.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].path, paths[i]) << i;
    EXPECT_EQ(calls[i].key, keys[i]) << i;
    EXPECT_EQ(calls[i].earlier, earlier[i]) << i;
  }
  // A third repeat is shown the value that replaced the first.
  calls.clear();
  ASSERT_TRUE(parse_json_strict(R"({"a":[1],"a":{"b":2},"a":3})", options).ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].earlier, "[1]");
  EXPECT_EQ(calls[1].earlier, R"({"b":2})");
}

// keep_last keeps the member at its first position with the later value, so {"a":1,"b":2,"a":3}
// gives {"a":3,"b":2}. A repeat inside a replacing value is resolved too:
// {"a":{"x":1},"a":{"x":2,"x":3}} gives {"a":{"x":3}}.
TEST(ParseJsonStrict, LastWinsReplacesInTheFirstPosition) {
  StrictJsonOptions last_wins;
  last_wins.duplicates = keep_last;
  const std::vector<Case> cases = {
      {"scalar", R"({"a":1,"b":2,"a":3})", true, R"({"a":3,"b":2})"},
      {"three times", R"({"a":1,"a":2,"a":3})", true, R"({"a":3})"},
      {"container replaces scalar", R"({"a":1,"b":0,"a":{"c":[1,{"d":2}]}})", true,
       R"({"a":{"c":[1,{"d":2}]},"b":0})"},
      {"scalar replaces container", R"({"a":{"c":[1]},"a":null,"b":[2]})", true,
       R"({"a":null,"b":[2]})"},
      {"nested repeat inside a replaced value", R"({"a":{"x":1},"a":{"x":2,"x":3}})", true,
       R"({"a":{"x":3}})"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, last_wins);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->dump(), c.dump) << c.name;
  }
}

// The callback sees the path of the object, not of the key: a repeated "headers" key sits in the
// root object, path {}, and a repeat one level deeper has path {"headers","a"}, so both are
// errors.
TEST(ParseJsonStrict, PolicyDecidesPerPlace) {
  StrictJsonOptions options;
  // Repeats are allowed only inside the object at /headers.
  options.duplicates = [](const JsonPath& path, std::string_view, const Json&) {
    return path == JsonPath{"headers"} ? DuplicateKeys::kLastWins : DuplicateKeys::kError;
  };
  auto ok = parse_json_strict(R"({"headers":{"X":"1","X":"2"},"n":1})", options);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"headers":{"X":"2"},"n":1})");

  EXPECT_FALSE(parse_json_strict(R"({"headers":{},"headers":{}})", options).ok());
  EXPECT_FALSE(parse_json_strict(R"({"headers":{"a":{"b":1,"b":2}}})", options).ok());
  EXPECT_FALSE(parse_json_strict(R"({"other":{"X":"1","X":"2"}})", options).ok());
}

}  // namespace
}  // namespace platform
