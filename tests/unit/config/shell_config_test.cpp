/*
 * Checks how the shell settings file is parsed and read. parse_shell_config accepts either an
 * object with named keys or an array giving app, name, version, headers, suite, account and
 * updates by position, and the case table expects any failure to return a default-constructed
 * ShellConfig instead of partial settings. read_shell_config is run on real files inside a TempDir
 * folder. site_headers is run on parsed header maps, read_updates_value on single JSON values, and
 * flags_script on its four boolean inputs. PrintTo renders a config as JSON so that a failing
 * EXPECT_EQ shows readable fields.
 */
#include "main/shell_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "main/flags.h"

namespace obx {

// Readable failures: the config as JSON-like text.
void PrintTo(const ShellConfig& c, std::ostream* os) {
  // The plain fields go in first. account and updates are tested for presence and dereferenced
  // below, and each prints as null when unset.
  platform::Json j = {{"app", c.app},
                      {"name", c.name},
                      {"version", c.version},
                      {"headers", c.headers},
                      {"suite", c.suite}};
  j["account"] = c.account ? platform::Json(*c.account) : platform::Json();
  // updates prints as a three-element array in the order of its positional form: endpoint, pubkey,
  // auto_.
  j["updates"] =
      c.updates ? platform::Json::array({c.updates->endpoint, c.updates->pubkey, c.updates->auto_})
                : platform::Json();
  *os << j.dump();
}

namespace {

namespace fs = std::filesystem;
using obx::UpdateConfig;
using namespace std::string_literals;

// Builds a case's expected config from the defaults, changing only the fields the lambda sets, so
// every other field must still compare equal to its default.
ShellConfig with(auto&& set) {
  ShellConfig c;
  set(c);
  return c;
}

// Each case pairs an input text with the exact config it must give. The cases cover both forms,
// unknown and repeated keys, wrong value types, bad UTF-8, and text before or after the value.
TEST(ParseShellConfig, FormsFieldsAndFailures) {
  struct Case {
    std::string text;
    ShellConfig expected;  // a failure gives the defaults
  };
  const ShellConfig defaults;
  // 10000 opening brackets and then 10000 closing ones, 20000 bytes in all. It is used only as the
  // value of an unknown key, and the case expects name to be read after it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<Case> cases = {
      {"{}", defaults},
      {"[]", defaults},
      {" \n\t{}\r\n ", defaults},
      {R"({"name":"abc","zz":{"q":[1,2,{"x":null}]}})", with([](auto& c) { c.name = "abc"; })},
      {R"({"App":"a","name":"n"})", with([](auto& c) { c.name = "n"; })},
      {R"(["ab","abc","2.1"])", with([](auto& c) {
         // In the array form the first three strings are app, name and version, in that order.
         c.app = "ab";
         c.name = "abc";
         c.version = "2.1";
       })},
      {R"({"app":"a","name":"Tamsic Notes","version":"1.2.0","headers":{"X-A":"1"},)"
       R"("suite":true,"account":false,"updates":{"endpoint":"https://u","pubkey":"k","auto":true}})",
       with([](auto& c) {
         c.app = "a";
         c.name = "Tamsic Notes";
         c.version = "1.2.0";
         c.headers = {{"X-A", "1"}};
         c.suite = true;
         c.account = false;
         // UpdateConfig is built positionally as endpoint, pubkey, auto, matching the object keys
         // used above.
         c.updates = UpdateConfig{"https://u", "k", true};
       })},
      {R"(["a","n","v",{"X":"1","X":"2"},true,true,["https://u","k"]])", with([](auto& c) {
         c.app = "a";
         c.name = "n";
         c.version = "v";
         // Of the two values for header X, the later one, 2, is kept.
         c.headers = {{"X", "2"}};
         c.suite = true;
         c.account = true;
         // A two-element updates array sets endpoint and pubkey and leaves auto false.
         c.updates = UpdateConfig{"https://u", "k", false};
       })},
      {R"({"suite":false,"account":null})", defaults},
      {R"({"account":true})", with([](auto& c) { c.account = true; })},
      {R"({"updates":null})", defaults},
      {R"({"updates":{}})", with([](auto& c) { c.updates = UpdateConfig{}; })},
      {R"({"updates":[]})", with([](auto& c) { c.updates = UpdateConfig{}; })},
      {R"({"headers":{}})", defaults},
      {R"({"headers":{"X":"1","X":"2"}})", with([](auto& c) {
         c.headers = {{"X", "2"}};
       })},
      {R"({"n\u0061me":"escaped key"})", with([](auto& c) { c.name = "escaped key"; })},
      {"{\"name\":\"\xC3\xA9\"}", with([](auto& c) { c.name = "\xC3\xA9"; })},
      // Unknown keys are skipped with their values, repeats and all.
      {R"({"zz":1,"zz":2,"name":"n"})", with([](auto& c) { c.name = "n"; })},
      {R"({"zz":{"a":1,"a":2},"name":"n"})", with([](auto& c) { c.name = "n"; })},
      {R"({"6":{"endpoint":"a","endpoint":"b"},"name":"n"})", with([](auto& c) { c.name = "n"; })},
      {R"({"updates":{"x":1,"x":2,"auto":true}})", with([](auto& c) {
         // The repeated unknown key x inside updates is skipped, so only auto is set and endpoint
         // and pubkey stay empty.
         c.updates = UpdateConfig{"", "", true};
       })},
      {R"({"zz":)" + deep + R"(,"name":"n"})", with([](auto& c) { c.name = "n"; })},

      // Only strings read into a field must be UTF-8; a skipped value may hold anything.
      {"{\"name\":\"n\",\"zz\":\"\xC3\"}", with([](auto& c) { c.name = "n"; })},
      {R"({"zz":["\udc00",{"k":"\ud800x"}],"name":"n"})", with([](auto& c) { c.name = "n"; })},
      {"{\"name\":\"n\",\"headers\":{\"a\":\"\xFF\"}}", defaults},
      {"{\"name\":\"n\",\"zz\":{\"\xFF\":1}}", defaults},

      // Any failure discards every setting of the file.
      {R"({"name":"abc","suite":null})", defaults},
      {R"({"app":"a","app":"b"})", defaults},
      {R"({"app":"a","app":"a"})", defaults},
      {R"({"name":"a","n\u0061me":"b"})", defaults},
      {R"({"headers":{},"headers":{}})", defaults},
      {R"({"updates":null,"updates":null})", defaults},
      {R"({"name":"n","updates":{"auto":true,"auto":true}})", defaults},
      {R"(["","","",{},false,null,{"endpoint":"a","endpoint":"b"}])", defaults},
      {R"(["a","n","v",{},false,null,null,null])", defaults},
      {R"({"name":"n","headers":null})", defaults},
      {R"({"name":"n","headers":[]})", defaults},
      {R"({"name":"n","headers":{"a":1}})", defaults},
      {R"({"name":"n","headers":{"a":null}})", defaults},
      // A repeated header replaces the earlier value only once that value was read as a string.
      {R"({"name":"n","headers":{"a":1,"a":"2"}})", defaults},
      {R"(["","n","",{"a":null,"a":"2"}])", defaults},
      {R"({"name":"n","app":null})", defaults},
      {R"({"name":1})", defaults},
      {R"(["n",1])", defaults},
      {R"({"name":"n","suite":"true"})", defaults},
      {R"({"name":"n","suite":1})", defaults},
      {R"({"name":"n","account":"no"})", defaults},
      {R"({"name":"n","updates":"https://u"})", defaults},
      {R"({"name":"n","updates":["https://u","k",true,false]})", defaults},
      {R"({"name":"n","updates":{"endpoint":null}})", defaults},
      {R"({"name":"n","updates":{"auto":"true"}})", defaults},
      {R"({"name":"n"} x)", defaults},
      {R"({"name":"n"}{})", defaults},
      {"{\"name\":\"n\"}\0"s, defaults},
      {"\xEF\xBB\xBF{\"name\":\"n\"}", defaults},
      {R"({"name":"n",})", defaults},
      {"{\"name\":\"n\"} // note", defaults},
      {"{\"name\":\"\xFF\"}", defaults},
      {R"({"name":"\ud800"})", defaults},
      {R"({"name":"n","zz":1e400})", defaults},
      {"", defaults},
      {"   ", defaults},
      {"null", defaults},
      {R"("name")", defaults},
      {"1", defaults},
  };
  // The failure message shows at most the first 120 bytes of the input, which keeps the 20000-byte
  // nesting case readable.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shell_config(c.text), c.expected) << c.text.substr(0, 120);
  }
}

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's mutable
  // data(). If it fails the process aborts instead of testing without a folder.
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "shellcfg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ReadShellConfig, MissingOrUnreadableFileGivesDefaults) {
  TempDir dir;
  // A missing file, an empty path and a folder each give the defaults.
  EXPECT_EQ(read_shell_config(dir.path() / "shell.json"), ShellConfig{});
  EXPECT_EQ(read_shell_config(""), ShellConfig{});
  EXPECT_EQ(read_shell_config(dir.path()), ShellConfig{});  // a folder

  // The temporary stream is flushed and closed at the end of this statement, before the read
  // below. The trailing newline after the object is expected to be accepted.
  std::ofstream(dir.path() / "shell.json", std::ios::binary)
      << R"({"name":"abc","suite":true,"headers":{"X-Frame-Options":"DENY"}})"
      << "\n";
  ShellConfig c = read_shell_config(dir.path() / "shell.json");
  EXPECT_EQ(c.name, "abc");
  EXPECT_TRUE(c.suite);
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-Frame-Options", "DENY"}}));
}

TEST(ReadUpdatesValue, NullIsNoneAndOtherValuesAreRead) {
  // nullptr stands for JSON null, which is a successful read that holds no updates.
  auto none = read_updates_value(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto some = read_updates_value(platform::Json::parse(R"(["https://u","k",true])"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (UpdateConfig{"https://u", "k", true}));
  // A pubkey that is not a string fails the whole value.
  EXPECT_FALSE(read_updates_value(platform::Json::parse(R"({"pubkey":false})")).ok());
  // A bare boolean is not accepted as an updates value.
  EXPECT_FALSE(read_updates_value(true).ok());
}

TEST(SiteHeaders, AscendingByteOrderOfNames) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Names sort by raw bytes, so upper case comes first: B (0x42), then a (0x61), then b (0x62). B
  // and b stay separate entries, and names and values are passed through as given, even the one
  // with a blank and CR LF.
  const std::vector<Case> cases = {
      {R"({"headers":{"b":"1","B":"2","a":"3"}})", {{"B", "2"}, {"a", "3"}, {"b", "1"}}},
      {R"({"headers":{"X-Frame-Options":"DENY","Content-Security-Policy":"default-src 'self'"}})",
       {{"Content-Security-Policy", "default-src 'self'"}, {"X-Frame-Options", "DENY"}}},
      {R"({"headers":{"x-a":"1","X-B":"2"}})", {{"X-B", "2"}, {"x-a", "1"}}},
      // Bytes above 0x7F sort after ASCII, as unsigned bytes.
      {"{\"headers\":{\"\xC3\xA9\":\"1\",\"z\":\"2\",\"Z\":\"3\"}}",
       {{"Z", "3"}, {"z", "2"}, {"\xC3\xA9", "1"}}},
      {R"({"headers":{"bad name":" odd value\r\n"}})", {{"bad name", " odd value\r\n"}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(site_headers(parse_shell_config(c.text).headers), c.expected) << c.text;
  }
}

TEST(FlagsScript, ExactText) {
  struct Case {
    bool account;
    bool suite;
    const char* text;
  };
  const std::vector<Case> cases = {
      {true, false, "window.__obxShellFlags=Object.freeze({account:true,suite:false});"},
      {false, true, "window.__obxShellFlags=Object.freeze({account:false,suite:true});"},
      {true, true, "window.__obxShellFlags=Object.freeze({account:true,suite:true});"},
      {false, false, "window.__obxShellFlags=Object.freeze({account:false,suite:false});"},
  };
  // The text lists account before suite whatever their values, and the four cases cover every
  // combination.
  for (const auto& c : cases) EXPECT_EQ(flags_script(c.account, c.suite), c.text);
}

}  // namespace
}  // namespace obx
