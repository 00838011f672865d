/*
 * Tests the update settings: `read_update_config` reads the feed from parsed JSON, `feed_usable`
 * decides whether the feed can be used, and `read_prefs` reads the user's stored choice from
 * updates.json text. `make_updates` combines the feed with a folder whose choice file is read once
 * at start, and `obx_updates_status`/`obx_updates_set_auto` report and change it. Updates are
 * available only with a usable feed. A stored choice overrides the feed's default, and a missing,
 * null or broken choice falls back to it. A failed write still keeps the new choice in memory.
 */
#include "updates/update_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/json_strict.h"

namespace obx {

// Readable failures.
void PrintTo(const UpdateConfig& c, std::ostream* os) {
  *os << platform::Json::array({c.endpoint, c.pubkey, c.auto_}).dump();
}

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The folder is made inside gtest's temporary directory.
    std::string tmpl = (fs::path(testing::TempDir()) / "updates-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added back first so `remove_all` can enter and delete folders whose
    // permissions a test changed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& file, std::string_view bytes) {
  // A temporary stream writes and closes at once, truncating any earlier content.
  std::ofstream(file, std::ios::binary) << bytes;
}

// A feed that passes `feed_usable` (https prefix, non-blank key); only its default for automatic
// updates varies.
UpdateConfig feed(bool auto_on) {
  return UpdateConfig{"https://u.example/feed", "a2V5", auto_on};
}

TEST(ReadUpdateConfig, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    bool ok;
    // Left empty for the failing cases, which never compare it.
    std::optional<UpdateConfig> expected = {};
  };
  // null, {} and [] all give the default config, and missing members default too. The array form
  // is positional: endpoint, pubkey, auto. Keys are case-sensitive, so "Endpoint":5 is ignored
  // rather than refused for its type, and strings are kept untrimmed. A present member must have
  // the right type and must not be null, and a top level that is neither object, array nor null is
  // refused.
  const std::vector<Case> cases = {
      {"null", true, std::nullopt},
      {"{}", true, UpdateConfig{}},
      {"[]", true, UpdateConfig{}},
      {R"({"endpoint":"https://e","pubkey":"k","auto":true})", true,
       UpdateConfig{"https://e", "k", true}},
      {R"(["https://e","k",true])", true, UpdateConfig{"https://e", "k", true}},
      {R"(["https://e"])", true, UpdateConfig{"https://e", "", false}},
      {R"({"auto":true,"extra":[1,{"x":null}],"Endpoint":5})", true, UpdateConfig{"", "", true}},
      {R"({"pubkey":"  k  "})", true, UpdateConfig{"", "  k  ", false}},

      {R"(["https://e","k",true,null])", false},
      {R"({"endpoint":null})", false},
      {R"({"pubkey":1})", false},
      {R"({"auto":"true"})", false},
      {R"({"auto":null})", false},
      {R"(["e","k","true"])", false},
      {R"([null])", false},
      {R"("https://e")", false},
      {"true", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    auto json = platform::parse_json_strict(c.text);
    // ASSERT, since every text must be valid JSON; only `read_update_config` is under test here.
    ASSERT_TRUE(json.ok()) << c.text;
    auto r = read_update_config(*json);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
  }
}

TEST(FeedUsable, HttpsPrefixAndNonBlankKey) {
  struct Case {
    std::string endpoint;
    std::string pubkey;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"https://u.example/feed", "a2V5", true},
      {"https://", "k", true},  // nothing after the prefix is looked at here
      {"https://u", " \tk\n", true},
      {"https://u", "\u200B", true},  // zero width space is not white space
      {"https://u", "\xFF", true},
      {"HTTPS://u", "k", false},
      {"Https://u", "k", false},
      {" https://u", "k", false},
      {"http://u", "k", false},
      {"https:/", "k", false},
      {"", "k", false},
      {"https://u", "", false},
      {"https://u", " \t\r\n\v\f", false},
      {"https://u", "\u00A0\u3000\u2028\u2029\u0085\u1680\u2000\u200A\u202F\u205F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_usable(UpdateConfig{c.endpoint, c.pubkey, false}), c.usable)
        << '"' << c.endpoint << "\" \"" << c.pubkey << '"';
  }
}

TEST(ReadPrefs, AcceptedFormsAndFailures) {
  struct Case {
    std::string text;
    std::optional<bool> auto_on;
  };
  // The choice comes from an object's "auto" or a one-element array. null, an absent or
  // differently cased key, or an empty array mean no choice. Any fault means no choice too: a
  // repeated "auto" even with the same value, a wrong type, extra elements, trailing text, a
  // byte-order mark or a cut-short text. Other keys may repeat freely.
  const std::vector<Case> cases = {
      {R"({"auto":true})", true},
      {R"({"auto":false})", false},
      {" \n{\"auto\":true}\r\n\t", true},
      {"[false]", false},
      {"[true]", true},
      {R"({"other":{"a":1,"a":2},"x":0,"x":1,"auto":false})", false},
      {R"({"auto":null})", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"[null]", std::nullopt},
      {R"({"Auto":true})", std::nullopt},

      {"[true,true]", std::nullopt},
      {"[false,null]", std::nullopt},
      {R"({"auto":true,"auto":false})", std::nullopt},
      {R"({"auto":true,"auto":true})", std::nullopt},
      {R"({"auto":"yes"})", std::nullopt},
      {R"({"auto":1})", std::nullopt},
      {R"(["true"])", std::nullopt},
      {R"({"auto":true}x)", std::nullopt},
      {R"({"auto":true}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"auto\":true}", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"auto":true)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prefs(c.text).auto_, c.auto_on) << c.text;
}

TEST(MakeUpdates, FeedAndChoiceGiveTheStatus) {
  struct Case {
    const char* name;
    std::optional<UpdateConfig> config;
    std::optional<std::string> file;  // content of updates.json, none: no file
    std::string status;
  };
  // "auto" is false whenever updates are unavailable, whatever the file says. With a usable feed,
  // a stored choice wins over the feed's default, and a null or broken choice follows the feed.
  const std::vector<Case> cases = {
      {"no updates value", std::nullopt, R"({"auto":true})", R"({"available":false,"auto":false})"},
      {"plain http feed", UpdateConfig{"http://u", "k", true}, R"({"auto":true})",
       R"({"available":false,"auto":false})"},
      {"capital prefix", UpdateConfig{"HTTPS://u", "k", true}, std::nullopt,
       R"({"available":false,"auto":false})"},
      {"blank key", UpdateConfig{"https://u", " \t", true}, std::nullopt,
       R"({"available":false,"auto":false})"},
      {"feed default, no file", feed(true), std::nullopt, R"({"available":true,"auto":true})"},
      {"feed default off, no file", feed(false), std::nullopt,
       R"({"available":true,"auto":false})"},
      {"choice off wins", feed(true), R"({"auto":false})", R"({"available":true,"auto":false})"},
      {"choice on wins", feed(false), "[true]", R"({"available":true,"auto":true})"},
      {"null choice follows the feed", feed(true), R"({"auto":null})",
       R"({"available":true,"auto":true})"},
      {"broken file follows the feed", feed(true), R"({"auto":false,"auto":false})",
       R"({"available":true,"auto":true})"},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no file carries over between cases.
    TempDir dir;
    if (c.file) spit(dir.path() / "updates.json", *c.file);
    const auto u_state = make_updates(c.config, dir.path());
    Updates& u = *u_state;
    // Even when the file does not exist, the prefs path is fixed as updates.json in the folder.
    EXPECT_EQ(u.prefs_file, dir.path() / "updates.json") << c.name;
    EXPECT_FALSE(u.busy) << c.name;
    EXPECT_EQ(obx_updates_status(u).dump(), c.status) << c.name;
    // The file is only read at start.
    if (c.file) {
      // Making the state only reads the file; the text stays as written.
      EXPECT_EQ(slurp(dir.path() / "updates.json"), *c.file) << c.name;
    }
  }
}

TEST(MakeUpdates, StoresTheFeedUntrimmed) {
  // Stored as given: the key's surrounding white space survives. Without a folder there is no
  // prefs file, and the absent choice reads as false.
  const auto u_state = make_updates(UpdateConfig{"https://u", "  a2V5\n", true}, std::nullopt);
  Updates& u = *u_state;
  ASSERT_TRUE(u.feed);
  EXPECT_EQ(u.feed->pubkey, "  a2V5\n");
  EXPECT_FALSE(u.prefs_file);
  EXPECT_FALSE(u.prefs.auto_);
}

TEST(MakeUpdates, UnreadableFileMeansNoChoice) {
  TempDir dir;
  // The choice reads as unset, so `auto_enabled` follows the feed's default of true.
  fs::create_directory(dir.path() / "updates.json");  // a folder cannot be read as a file
  const auto u_state = make_updates(feed(true), dir.path());
  Updates& u = *u_state;
  EXPECT_FALSE(u.prefs.auto_);
  EXPECT_TRUE(auto_enabled(u));
}

TEST(SetAuto, CreatesMissingFoldersAndSurvivesARestart) {
  TempDir dir;
  const fs::path data = dir.path() / "share" / "com.example.app";
  // The umask is fixed to 022 so the modes checked below are predictable; the old mask is restored
  // after the write.
  const mode_t old_mask = umask(022);
  const auto u_state = make_updates(feed(true), data);
  Updates& u = *u_state;
  EXPECT_EQ(obx_updates_set_auto(u, false).dump(), R"({"available":true,"auto":false})");
  umask(old_mask);

  EXPECT_EQ(slurp(data / "updates.json"), R"({"auto":false})");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "share").c_str(), &st), 0);
  // Folders created on the way get 0755 and the file 0644 under that mask.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((data / "updates.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A second state made from the same folder reads the stored false back, overriding the feed's
  // default of true.
  const auto again_state = make_updates(feed(true), data);
  Updates& again = *again_state;
  EXPECT_FALSE(auto_enabled(again));
  EXPECT_EQ(obx_updates_set_auto(again, true).dump(), R"({"available":true,"auto":true})");
  EXPECT_EQ(slurp(data / "updates.json"), R"({"auto":true})");
}

// The file is truncated, so no tail of the longer older text survives.
TEST(SetAuto, TruncatesAnOlderLongerFile) {
  TempDir dir;
  spit(dir.path() / "updates.json", R"({"auto":false,"note":"a much longer earlier file"})");
  const auto u_state = make_updates(feed(false), dir.path());
  Updates& u = *u_state;
  obx_updates_set_auto(u, true);
  EXPECT_EQ(slurp(dir.path() / "updates.json"), R"({"auto":true})");
}

// The choice is written and kept in memory even though, with no feed, the status reports off.
TEST(SetAuto, WithoutFeedStoresTheChoiceButAnswersOff) {
  TempDir dir;
  const auto u_state = make_updates(std::nullopt, dir.path());
  Updates& u = *u_state;
  EXPECT_EQ(obx_updates_set_auto(u, true).dump(), R"({"available":false,"auto":false})");
  EXPECT_EQ(slurp(dir.path() / "updates.json"), R"({"auto":true})");
  EXPECT_EQ(u.prefs.auto_, true);
}

// Here the write fails, and with no folder there is nowhere to write. In both cases the answer
// still reflects the requested choice.
TEST(SetAuto, FailedWriteKeepsTheChoiceInMemory) {
  TempDir dir;
  // The data folder's place is taken by a file, so neither the folder nor the file can be made.
  spit(dir.path() / "data", "");
  const auto u_state = make_updates(feed(true), dir.path() / "data");
  Updates& u = *u_state;
  EXPECT_EQ(obx_updates_set_auto(u, false).dump(), R"({"available":true,"auto":false})");
  EXPECT_FALSE(auto_enabled(u));

  const auto no_folder_state = make_updates(feed(false), std::nullopt);
  Updates& no_folder = *no_folder_state;
  EXPECT_EQ(obx_updates_set_auto(no_folder, true).dump(), R"({"available":true,"auto":true})");
}

}  // namespace
}  // namespace obx
