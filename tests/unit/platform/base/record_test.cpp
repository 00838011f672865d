/*
 * Tests read_record, which fills caller variables from a JSON value through a list of bindings,
 * each holding a member name, a required flag and a field_* setter. read_rec binds a record whose
 * title is preset, so each case shows whether a field was written, cleared by null or left alone.
 * The value may be an object, matched by exact member name, or an array, matched by position. The
 * tests pin the exact error texts for missing fields, wrong lengths and wrong types.
 */
#include "platform/base/record.h"

#include <gtest/gtest.h>

#include "platform/base/json_strict.h"

namespace platform {
namespace {

// A record shaped like the page's argument records: one required field, the rest defaulted.
struct Rec {
  std::string name;
  std::vector<std::string> tags;
  bool flag = false;
  std::optional<std::string> title;
  std::optional<bool> choice;

  bool operator==(const Rec&) const = default;
};

Result<Rec> read_rec(const Json& v) {
  Rec r;
  // field_opt_string writes only when the member is present: an absent member keeps "preset", null
  // clears it to nullopt, and a string replaces it.
  r.title = "preset";  // shows whether a field was left alone
  auto res = read_record(v, "Rec",
                         {{"name", true, field_string(r.name)},
                          {"tags", false, field_strings(r.tags)},
                          {"flag", false, field_bool(r.flag)},
                          {"title", false, field_opt_string(r.title)},
                          {"choice", false, field_opt_bool(r.choice)}});
  // On failure r may already be partly filled, so only the error is passed on.
  if (!res) return std::move(res).take_error();
  return r;
}

TEST(ReadRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::optional<Rec> expected;  // none: an error with `error`
    std::string error = {};
  };
  // Member names match case-sensitively, so "Name" and "NAME" do not count as name, and unknown
  // members are skipped at any depth. In the array form, trailing optional elements may be left
  // off. An empty array fails with the full field count, and an array longer than the field list
  // fails with its own length.
  const std::vector<Case> cases = {
      {R"({"name":"n"})", Rec{"n", {}, false, "preset", {}}},
      {R"({"name":"n","tags":["a","b"],"flag":true,"title":"t","choice":false})",
       Rec{"n", {"a", "b"}, true, "t", false}},
      {R"({"flag":true,"name":"n","title":null,"choice":null})", Rec{"n", {}, true, {}, {}}},
      {R"({"Name":"x","name":"n","extra":{"deep":[1,{"a":null}]}})",
       Rec{"n", {}, false, "preset", {}}},
      {R"(["n"])", Rec{"n", {}, false, "preset", {}}},
      {R"(["n",["a"],true])", Rec{"n", {"a"}, true, "preset", {}}},
      {R"(["n",[],false,null,true])", Rec{"n", {}, false, {}, true}},

      {R"({})", {}, "missing field `name`"},
      {R"({"NAME":"n"})", {}, "missing field `name`"},
      {R"([])", {}, "invalid length 0, expected struct Rec with 5 elements"},
      {R"(["n",[],false,null,true,1])", {}, "invalid length 6, expected fewer elements in array"},
      {R"(null)", {}, "invalid type: null, expected struct Rec"},
      {R"("n")", {}, "invalid type: string \"n\", expected struct Rec"},
      {R"(1)", {}, "invalid type: integer `1`, expected struct Rec"},
      {R"({"name":null})", {}, "invalid type: null, expected a string"},
      {R"({"name":"n","flag":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"name":"n","flag":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","tags":"a"})", {}, "invalid type: string \"a\", expected a sequence"},
      {R"({"name":"n","tags":["a",1]})", {}, "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","title":false})", {}, "invalid type: boolean `false`, expected a string"},
      {R"({"name":"n","choice":0})", {}, "invalid type: integer `0`, expected a boolean"},
      // The first wrong member in the text is the one reported.
      {R"({"flag":1,"name":2})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"([1,"x"])", {}, "invalid type: integer `1`, expected a string"},
      // A wrong element beyond the fields is reported as the length.
      {R"(["n",[],true,"t",null,"x","y"])",
       {},
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto json = parse_json_strict(c.text);
    ASSERT_TRUE(json.ok()) << c.text;
    auto r = read_rec(*json);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// With both fields required, ["Images"] fails with a length error naming two elements, while the
// object form names the missing field.
TEST(ReadRecord, ShortArrayNamesTheFirstMissingRequiredField) {
  // Like a filter: both fields required.
  std::string name;
  std::vector<std::string> extensions;
  auto read = [&](const char* text) {
    return read_record(
        *parse_json_strict(text), "Filter",
        {{"name", true, field_string(name)}, {"extensions", true, field_strings(extensions)}});
  };
  EXPECT_EQ(read(R"(["Images"])").error(),
            "invalid length 1, expected struct Filter with 2 elements");
  EXPECT_EQ(read(R"({"name":"Images"})").error(), "missing field `extensions`");
  EXPECT_TRUE(read(R"(["Images",["png"]])").ok());
  // The successful read wrote into the variable the lambda captured by reference.
  EXPECT_EQ(extensions, std::vector<std::string>{"png"});
}

}  // namespace
}  // namespace platform
