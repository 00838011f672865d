/*
 * Tests opening an app window from the hub. `read_open_args` reads the call's "args" record,
 * `is_app_name` and `is_search` validate its parts, and `app_page_url` builds the page address.
 * `obx_windows_open` then checks in a fixed order: suite on, caller is the hub, valid name, page
 * present, valid search, each path granted. Only the first refusal is reported. A refused call
 * takes no window number, leaves no path pending and changes no grant, so the tests snapshot that
 * state before each call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/grants.h"
#include "platform/base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/window_record.h"
#include "windows/open_window.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

using platform::Json;

TEST(ReadOpenArgs, ObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* call_args;
    std::string app;
    std::vector<std::string> paths;
    std::string search;
  };
  // "args" is either an object, where app is required and paths and search default to empty, or a
  // positional array of app, paths, search with 1 to 3 elements. Unknown keys are ignored at both
  // levels.
  const Case cases[] = {
      {"all keys",
       R"({"args":{"app":"a","paths":["/x","/y"],"search":"?q=1"}})",
       "a",
       {"/x", "/y"},
       "?q=1"},
      {"only the app", R"({"args":{"app":"tamsic"}})", "tamsic", {}, ""},
      {"other keys ignored",
       R"({"args":{"zz":1,"app":"a","extra":{"b":[]}},"more":2})",
       "a",
       {},
       ""},
      {"array of one", R"({"args":["a"]})", "a", {}, ""},
      {"array of two", R"({"args":["a",["/p"]]})", "a", {"/p"}, ""},
      {"array of three", R"({"args":["a",[],"?"]})", "a", {}, "?"},
  };
  for (const Case& c : cases) {
    auto r = read_open_args(Json::parse(c.call_args));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->app, c.app) << c.name;
    EXPECT_EQ(r->paths, c.paths) << c.name;
    EXPECT_EQ(r->search, c.search) << c.name;
  }
}

TEST(ReadOpenArgs, RefusalsNameTheRecord) {
  // Each error begins with this fixed prefix, naming the record and the command; the detail then
  // gives what was found and what was expected.
  const std::string prefix = "invalid args `args` for command `obx_windows_open`: ";
  struct Case {
    const char* call_args;
    std::string detail;
  };
  // Members are checked in the order they appear, so the first bad one is the one reported. An
  // empty array and a four-element array are refused by length.
  const Case cases[] = {
      {R"({})", "missing required key args"},
      {R"(null)", "missing required key args"},
      {R"({"args":null})", "invalid type: null, expected struct OpenArgs"},
      {R"({"args":"tamsic"})", "invalid type: string \"tamsic\", expected struct OpenArgs"},
      {R"({"args":7})", "invalid type: integer `7`, expected struct OpenArgs"},
      {R"({"args":{}})", "missing field `app`"},
      {R"({"args":{"paths":[]}})", "missing field `app`"},
      {R"({"args":{"app":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"args":{"app":"a","paths":"/x"}})", "invalid type: string \"/x\", expected a sequence"},
      {R"({"args":{"app":"a","paths":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"args":{"app":"a","search":null}})", "invalid type: null, expected a string"},
      // Members are read in the order of the text.
      {R"({"args":{"search":false,"app":1}})", "invalid type: boolean `false`, expected a string"},
      {R"({"args":[]})", "invalid length 0, expected struct OpenArgs with 3 elements"},
      {R"({"args":["a",[],"",null]})", "invalid length 4, expected fewer elements in array"},
      {R"({"args":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = read_open_args(Json::parse(c.call_args));
    ASSERT_FALSE(r) << c.call_args;
    EXPECT_EQ(r.error(), prefix + c.detail) << c.call_args;
  }
}

TEST(IsAppName, LowerCaseLettersAndDigitsUpTo32Bytes) {
  struct Case {
    std::string app;
    bool ok;
  };
  // Names are 1 to 32 bytes of lowercase ASCII letters and digits. "vantrel" alone is refused by
  // name, while "vantrel2" passes.
  const Case cases[] = {
      {"tamsic", true},
      {"a", true},
      {"0", true},
      {"app2", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"TamSic", false},
      {"tam_sic", false},
      {"tam-sic", false},
      {"tam sic", false},
      {"tam.sic", false},
      {"../x", false},
      {"t\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"vantrel", false},
      {"vantrel2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_name(c.app), c.ok) << c.app;
}

TEST(IsSearch, QuestionMarkAndPrintableAscii) {
  struct Case {
    std::string search;
    bool ok;
  };
  // Empty is allowed. Otherwise the text starts with "?" and is at most 512 bytes ("?" plus 511
  // passes, plus 512 fails). Only printable ASCII is allowed, without space, "#" or backslash.
  const Case cases[] = {
      {"", true},
      {"?", true},
      {"?a=1&b=%20", true},
      {"?doc=4", true},
      {"?!~/:;=@[]{}|^`'\"$()*+,", true},
      {"?" + std::string(511, 'a'), true},
      {"?" + std::string(512, 'a'), false},
      {"x=1", false},
      {"a?x=1", false},
      {"?a b", false},
      {"?a#b", false},
      {"?a\\b", false},
      {"?\xc3\xa9", false},
      {"?a\tb", false},
      {"?a\x7f", false},
      {std::string("?a\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_search(c.search), c.ok) << c.search;
}

TEST(AppPageUrl, SiteAddressWithTheSearch) {
  // The search is appended verbatim after the page path, including a lone "?". An empty search
  // adds nothing.
  EXPECT_EQ(app_page_path("tamsic"), "apps/tamsic/index.html");
  EXPECT_EQ(app_page_url("tamsic", "?doc=4"), "ombrix://localhost/apps/tamsic/index.html?doc=4");
  EXPECT_EQ(app_page_url("a", ""), "ombrix://localhost/apps/a/index.html");
  EXPECT_EQ(app_page_url("a", "?"), "ombrix://localhost/apps/a/index.html?");
  EXPECT_EQ(app_page_url("a", "?a=1&b=%20"), "ombrix://localhost/apps/a/index.html?a=1&b=%20");
}

// A site folder with the pages of some apps.
class Site {
 public:
  // One index.html per app, so the page check finds those apps and no others.
  explicit Site(const std::vector<std::string>& apps) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obx-windows-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (const std::string& app : apps) {
      std::filesystem::create_directories(root_ / "apps" / app);
      std::ofstream(root_ / "apps" / app / "index.html") << "<!doctype html>";
    }
  }
  // Copies are deleted so only one object removes the folder.
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A window reference whose record has only a label set; the caller is judged by this label.
platform::WindowRef window_labelled(const std::string& label) {
  auto record = std::make_shared<platform::WindowRecord>();
  record->label = label;
  return platform::WindowRef(record);
}

// Every refusal comes before a window number is taken, a grant renewed or a path left waiting.
TEST(WindowsOpen, ChecksInOrderAndChangeNothing) {
  // The page for "vantrel" exists, so its refusal shows the name itself is rejected rather than
  // found missing.
  Site site({"tamsic", "vantrel"});
  struct Case {
    const char* name;
    bool on;
    const char* caller;
    OpenArgs args;
    std::string error;
  };
  // Order shown by the pairs of cases: off comes before the caller; a caller other than "main"
  // comes before the name; a bad name ("unknown app") comes before the page check ("unknown app "
  // plus the name); then the search, then each path in turn.
  const Case cases[] = {
      {"off, whoever calls", false, "main", {"tamsic", {}, ""}, "off: not the suite"},
      {"off before the caller", false, "app-tamsic-1", {"", {}, "x"}, "off: not the suite"},
      {"app window",
       true,
       "app-tamsic-1",
       {"tamsic", {}, ""},
       "not_allowed: only the hub opens windows"},
      {"sign-in window",
       true,
       "account",
       {"tamsic", {}, ""},
       "not_allowed: only the hub opens windows"},
      {"popup", true, "popup-0", {"tamsic", {}, ""}, "not_allowed: only the hub opens windows"},
      {"caller before the name",
       true,
       "account",
       {"Bad", {}, ""},
       "not_allowed: only the hub opens windows"},
      {"upper case", true, "main", {"TamSic", {}, ""}, "unknown app"},
      {"underscore", true, "main", {"tam_sic", {}, ""}, "unknown app"},
      {"empty", true, "main", {"", {}, ""}, "unknown app"},
      {"33 bytes", true, "main", {std::string(33, 'a'), {}, ""}, "unknown app"},
      {"hub's own name with its page present", true, "main", {"vantrel", {}, ""}, "unknown app"},
      {"no page", true, "main", {"nosuchapp", {}, ""}, "unknown app nosuchapp"},
      {"no page before the search", true, "main", {"nosuchapp", {}, "x"}, "unknown app nosuchapp"},
      {"search without ?", true, "main", {"tamsic", {}, "x=1"}, "bad search"},
      {"search with a blank", true, "main", {"tamsic", {}, "?a b"}, "bad search"},
      {"search with #", true, "main", {"tamsic", {}, "?a#b"}, "bad search"},
      {"search before the paths", true, "main", {"tamsic", {"/nope"}, "?a b"}, "bad search"},
      {"ungranted path", true, "main", {"tamsic", {"/nope"}, ""}, "not_allowed: /nope"},
      {"second path ungranted",
       true,
       "main",
       {"tamsic", {"/granted/f.txt", "/other"}, "?"},
       "not_allowed: /other"},
      {"relative path", true, "main", {"tamsic", {"f.txt"}, ""}, "not_allowed: f.txt"},
      {"first refusal only", true, "main", {"tamsic", {"/x", "/y"}, ""}, "not_allowed: /x"},
  };
  for (const Case& c : cases) {
    // A fresh suite and grants each case, with one file granted, so every case starts from the
    // same state.
    Suite suite(site.root(), std::nullopt, c.on);
    auto grants = load_grants(std::nullopt);
    grant_file(*grants, "/granted/f.txt");
    const GrantList before = grants->lists;

    auto r =
        obx_windows_open(platform::App::get(), window_labelled(c.caller), suite, *grants, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A window number still at its start value and nothing pending show that no work began before
    // the refusal.
    EXPECT_EQ(suite.next.load(), 1u) << c.name;
    EXPECT_TRUE(suite.pending.empty()) << c.name;
    EXPECT_EQ(grants->lists, before) << c.name;
  }
}

// A folder grant that holds a link to "/": a path through it is refused as the file commands
// refuse it, and neither it nor the folder of a sheet set behind it is granted.
TEST(WindowsOpen, RefusesPathsThatLeaveTheirFolderGrantThroughALink) {
  Site site({"tamsic"});
  const std::filesystem::path granted = site.root() / "granted";
  const std::filesystem::path outside = site.root() / "outside";
  std::filesystem::create_directories(granted);
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  std::ofstream(granted / "doc.txt") << "doc";
  std::filesystem::create_symlink("/", granted / "root");
  const std::string root = (granted / "root").string();
  // Each path passes through the "root" link and lands outside the granted folder: a file, sheet
  // sets beside the root and beside the outside file, and a sheet set in a folder that does not
  // exist.
  const std::vector<std::string> refused = {
      root + outside.string() + "/secret.txt",
      root + "/x.obxsheets",
      root + outside.string() + "/set.obxsheets",
      root + "/missing/set.obxsheets",
  };
  for (const std::string& path : refused) {
    Suite suite(site.root(), std::nullopt, true);
    auto grants = load_grants(std::nullopt);
    grant_folder(*grants, granted.string());
    const GrantList before = grants->lists;
    // The granted doc.txt comes first and passes, so the error must name the second path.
    auto r = obx_windows_open(platform::App::get(), window_labelled("main"), suite, *grants,
                              {"tamsic", {(granted / "doc.txt").string(), path}, ""});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "not_allowed: " + path);
    EXPECT_EQ(suite.next.load(), 1u) << path;
    EXPECT_TRUE(suite.pending.empty()) << path;
    EXPECT_EQ(grants->lists, before) << path;
  }
}

}  // namespace
}  // namespace obx
